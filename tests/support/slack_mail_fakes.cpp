#include "support/slack_mail_fakes.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"

namespace quil::testing {
namespace {

constexpr std::string_view kFakeHookPath = "/services/T0001/B0001/";

FakeResponse fake_slack_text(int status, std::string body) {
  return FakeResponse{.status = status, .body = std::move(body), .content_type = "text/plain"};
}

std::string fake_bearer(const FakeRequest& r) {
  const std::string value = r.header("Authorization").value_or("");
  return value.starts_with("Bearer ") ? value.substr(7) : "";
}

// URL-safe Base64 without padding back to bytes.
std::string fake_url_safe_decode(std::string raw) {
  for (char& c : raw) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (raw.size() % 4 != 0) raw.push_back('=');
  return util::base64_decode_text(raw).value_or("<undecodable>");
}

}  // namespace

SlackWebhookFake::SlackWebhookFake() {
  server_.on("POST", std::string(kFakeHookPath) + std::string(kSecret), [this](const FakeRequest& r) {
    if (status_ != 200) return fake_slack_text(status_, "boom");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("text") || !body["text"].is_string()) {
      return fake_slack_text(400, "invalid_payload");
    }
    std::lock_guard lock(mutex_);
    texts_.push_back(body["text"].get<std::string>());
    return fake_slack_text(200, "ok");
  });
}

std::string SlackWebhookFake::hook_url() const {
  return server_.url() + std::string(kFakeHookPath) + std::string(kSecret);
}

std::string SlackWebhookFake::host_port() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::vector<std::string> SlackWebhookFake::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

SendMeetingNotesFake::SendMeetingNotesFake(FakeHttpServer& server, std::string anon_key,
                                           std::function<bool(const std::string&)> token_ok)
    : anon_key_(std::move(anon_key)), token_ok_(std::move(token_ok)) {
  server.on("POST", "/functions/v1/send-meeting-notes", [this](const FakeRequest& r) { return answer(r); });
}

FakeResponse SendMeetingNotesFake::answer(const FakeRequest& r) {
  ++calls_;
  if (r.header("apikey").value_or("") != anon_key_) return FakeResponse{.status = 401, .body = R"({"msg":"No API key found in request"})"};
  const std::string token = fake_bearer(r);
  if (token.empty() || !token_ok_(token)) return FakeResponse{.status = 401, .body = R"({"msg":"Invalid JWT"})"};
  if (mode_ == Mode::NotConfigured) return FakeResponse{.status = 501, .body = R"({"error":"email_not_configured"})"};
  if (mode_ == Mode::Failing) return FakeResponse{.status = 500, .body = R"({"error":"mail provider down"})"};
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return FakeResponse{.status = 400, .body = R"({"error":"invalid body"})"};
  if (!body.contains("to")) return FakeResponse{.body = R"({"configured":true})"};
  const auto& to = body["to"];
  if (!to.is_array() || to.empty() || to.size() > 50 || !body.value("subject", nlohmann::json()).is_string() ||
      !body.value("html", nlohmann::json()).is_string()) {
    return FakeResponse{.status = 400, .body = R"({"error":"invalid mail"})"};
  }
  std::lock_guard lock(mutex_);
  mails_.push_back({body, token});
  return FakeResponse{.body = fmt::format(R"({{"id":"mail-{}"}})", mails_.size())};
}

std::vector<SendMeetingNotesFake::Mail> SendMeetingNotesFake::mails() const {
  std::lock_guard lock(mutex_);
  return mails_;
}

GmailDraftsFake::GmailDraftsFake(std::string token) : token_(std::move(token)) {
  server_.on("POST", "/gmail/v1/users/me/drafts", [this](const FakeRequest& r) {
    if (fake_bearer(r) != token_) {
      return FakeResponse{.status = 401, .body = R"({"error":{"code":401,"message":"Invalid Credentials","status":"UNAUTHENTICATED"}})"};
    }
    if (refuse_) {
      return FakeResponse{.status = 403,
                          .body = R"({"error":{"code":403,"message":"Request had insufficient authentication scopes.","status":"PERMISSION_DENIED"}})"};
    }
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("message") || !body["message"].contains("raw") ||
        !body["message"]["raw"].is_string()) {
      return FakeResponse{.status = 400, .body = R"({"error":{"code":400,"message":"Invalid draft"}})"};
    }
    std::lock_guard lock(mutex_);
    messages_.push_back(fake_url_safe_decode(body["message"]["raw"].get<std::string>()));
    const size_t n = messages_.size();
    return FakeResponse{.body = fmt::format(
                            R"({{"id":"r-{0}","message":{{"id":"m-{0}","threadId":"t-{0}","labelIds":["DRAFT"]}}}})", n)};
  });
}

std::vector<std::string> GmailDraftsFake::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace quil::testing
