#include "integrations/gmail.hpp"

#include <fmt/format.h>

#include <cctype>
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

constexpr uint64_t kGmailTimeoutSecs = 30;

bool gmail_local_char_ok(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>[]:;@\\,\"").find(static_cast<char>(c)) == std::string_view::npos;
}

bool gmail_domain_char_ok(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; }

bool gmail_address_ok(std::string_view address) {
  const size_t at = address.find('@');
  if (at == 0 || at == address.npos || address.find('@', at + 1) != address.npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  for (unsigned char c : local) {
    if (!gmail_local_char_ok(c)) return false;
  }
  for (unsigned char c : domain) {
    if (!gmail_domain_char_ok(c)) return false;
  }
  return domain.find('.') != domain.npos && !domain.starts_with('.') && !domain.ends_with('.') &&
         domain.find("..") == domain.npos;
}

std::string gmail_encoded_word(std::string_view text) {
  return fmt::format("=?UTF-8?B?{}?=", util::base64_encode(text));
}

// One recipient as its To entry: the bare address, or the encoded display
// name before it.
std::expected<std::string, std::string> gmail_recipient(std::string_view recipient) {
  if (recipient.find_first_of("\r\n") != recipient.npos) {
    return std::unexpected(std::string("宛先に改行を含めることはできません"));
  }
  std::string_view text = util::trim_white_space(recipient);
  std::string_view name;
  std::string_view address = text;
  if (text.ends_with('>')) {
    const size_t open = text.rfind('<');
    if (open == text.npos) return std::unexpected(fmt::format("宛先メールアドレスが正しくありません: {}", text));
    address = text.substr(open + 1, text.size() - open - 2);
    name = util::trim_white_space(text.substr(0, open));
    if (name.size() >= 2 && name.starts_with('"') && name.ends_with('"')) name = name.substr(1, name.size() - 2);
  }
  if (!gmail_address_ok(address)) return std::unexpected(fmt::format("宛先メールアドレスが正しくありません: {}", text));
  if (name.empty()) return std::string(address);
  return fmt::format("{} <{}>", gmail_encoded_word(name), address);
}

std::expected<GmailDraft, std::string> gmail_read_draft(const std::string& body) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("Gmail レスポンスのパース失敗: {}", why));
  };
  auto parsed = util::parse_json(body);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail("not a JSON object");
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return fail("missing or non-text field `id`");
  auto message = j.find("message");
  if (message == j.end() || !message->is_object()) return fail("missing field `message`");
  auto message_id = message->find("id");
  if (message_id == message->end() || !message_id->is_string()) return fail("missing or non-text field `message.id`");
  if (auto t = message->find("threadId"); t != message->end() && !t->is_string() && !t->is_null()) {
    return fail("field `message.threadId` is not text");
  }
  if (auto l = message->find("label_ids"); l != message->end() && !l->is_array() && !l->is_null()) {
    return fail("field `message.label_ids` is not a list");
  }
  return GmailDraft{.id = id->get<std::string>(), .link = message_id->get<std::string>()};
}

}  // namespace

std::expected<std::string, std::string> build_mime_message(const std::vector<std::string>& to,
                                                            std::string_view subject, std::string_view body) {
  if (to.empty()) return std::unexpected(std::string("宛先メールアドレスが指定されていません"));
  std::vector<std::string> entries;
  for (const auto& r : to) {
    auto entry = gmail_recipient(r);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return fmt::format(
      "To: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n{}",
      fmt::join(entries, ", "), gmail_encoded_word(subject), util::base64_encode(body));
}

std::expected<GmailClient, std::string> GmailClient::from_env() {
  auto api = http::base_url("QUIL_GOOGLE_API_BASE_URL", "https://www.googleapis.com");
  if (!api) return std::unexpected(api.error());
  return GmailClient(std::move(*api));
}

std::expected<GmailDraft, std::string> GmailClient::create_draft(std::string_view access_token,
                                                                 const std::vector<std::string>& to,
                                                                 std::string_view subject, std::string_view body) const {
  auto mime = build_mime_message(to, subject, body);
  if (!mime) return std::unexpected(mime.error());
  const std::string raw = util::base64_encode(*mime, util::Base64Alphabet::UrlSafe);
  auto request = http::Request::post(api_base_ + "/gmail/v1/users/me/drafts");
  request.header("Authorization", fmt::format("Bearer {}", access_token));
  request.json(OrderedJson{{"message", OrderedJson{{"raw", raw}}}});
  auto response = http::client(kGmailTimeoutSecs).send(request);
  if (!response) return std::unexpected("Gmail API リクエスト失敗: " + response.error().message());
  if (response->success()) {
    auto draft = gmail_read_draft(response->body);
    if (!draft) return std::unexpected(draft.error());
    draft->link = fmt::format("{}/mail/#drafts/{}", web_base_, draft->link);
    util::logger("quil::integrations::gmail")->info("gmail: draft created id={} url={}", draft->id, draft->link);
    return draft;
  }
  if (response->status == 403) {
    return std::unexpected(fmt::format(
        "Gmail 権限不足 (403): gmail.compose scope が付与されていない可能性があります。設定 → Gmail "
        "連携を再度有効化してください。詳細: {}",
        response->body));
  }
  return std::unexpected(fmt::format("Gmail API エラー ({}): {}", http::status_text(response->status), response->body));
}

}  // namespace quil::integrations
