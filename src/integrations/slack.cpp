#include "integrations/slack.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/outbound_guard.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

constexpr uint64_t kSlackPostTimeoutSecs = 30;
constexpr uint64_t kSlackMarkdownTimeoutSecs = 10;
constexpr std::string_view kSlackHost = "hooks.slack.com";

// The guarded request to a webhook address, or why it may not be sent:
// kSlackAddressRefused (InvalidInput) or a name that did not resolve
// (Network). Neither error names the address.
std::expected<http::Request, CommandError> slack_guarded_post(std::string_view url) {
  const CommandError refused{ErrorKind::InvalidInput, std::string(kSlackAddressRefused)};
  if (!slack_webhook_address_ok(url)) return std::unexpected(refused);
  auto target = http::check_outbound_url(url);
  if (!target) {
    if (target.error().kind == http::GuardRefusal::Kind::ResolveFailed) {
      return std::unexpected(CommandError{
          ErrorKind::Network, fmt::format("Slack webhook request failed: could not resolve {}", target.error().host)});
    }
    return std::unexpected(refused);
  }
  return http::outbound_request("POST", *target);
}

// A webhook's failure status: 403, 404 and 410 are how Slack turns away a
// revoked or mistyped address (KeyRefused); else by status.
ErrorKind slack_status_kind(int status) {
  return status == 403 || status == 404 || status == 410 ? ErrorKind::KeyRefused : http::status_kind(status);
}

}  // namespace

bool slack_webhook_address_ok(std::string_view url) {
  // Taken as given: the URL parser would drop surrounding blanks.
  if (url.empty() || static_cast<unsigned char>(url.front()) <= 0x20 || static_cast<unsigned char>(url.back()) <= 0x20) {
    return false;
  }
  auto parsed = http::parse_web_url(url);
  if (!parsed) return false;
  if (http::outbound_host_allowed(*parsed)) return true;
  return url.starts_with(kSlackWebhookPrefix) && parsed->scheme == "https" && parsed->host == kSlackHost &&
         parsed->port == 443;
}

std::string slack_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

SlackClient SlackClient::from_keychain_or_env(const security::KeyManager* keys) {
  if (keys != nullptr) {
    auto stored = keys->get_key(kSlackWebhookSecret);
    if (stored && *stored && !util::trim_white_space(**stored).empty()) return SlackClient(**stored);
  }
  const char* env = std::getenv(std::string(kSlackWebhookVariable).c_str());
  if (env != nullptr && !util::trim_white_space(env).empty()) return SlackClient(std::string(env));
  return SlackClient();
}

std::expected<void, CommandError> SlackClient::post_text(std::string_view text) const {
  if (!url_) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Slack webhook URL not configured"});
  auto request = slack_guarded_post(*url_);
  if (!request) return std::unexpected(request.error());
  request->json(OrderedJson{{"text", text}, {"unfurl_links", false}});
  auto response = http::client(kSlackPostTimeoutSecs).send(*request);
  if (!response) {
    return std::unexpected(
        CommandError{http::error_kind(response.error()), "Slack webhook request failed: " + response.error().message()});
  }
  if (!response->success()) {
    const int status = response->status;
    return std::unexpected(CommandError{slack_status_kind(status),
                                        fmt::format("Slack webhook error ({}): {}", http::status_text(status), response->body)});
  }
  return {};
}

std::expected<void, CommandError> SlackClient::post_meeting_summary(std::string_view title, std::string_view date,
                                                                    const meetings::MeetingNotes& notes) const {
  return post_text(slack_meeting_message(title, date, notes));
}

std::string slack_meeting_message(std::string_view title, std::string_view date, const meetings::MeetingNotes& notes) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("📝 *{}*  _{}_", slack_escape(title), slack_escape(date)));
  lines.emplace_back();
  if (!notes.summary.empty()) {
    lines.push_back(slack_escape(notes.summary));
    lines.emplace_back();
  }
  if (!notes.decisions.empty()) {
    lines.emplace_back("*決定事項*");
    for (const auto& d : notes.decisions) {
      const std::string owner = d.owner ? fmt::format("[{}] ", slack_escape(*d.owner)) : "";
      lines.push_back(fmt::format("• {}{}", owner, slack_escape(d.content)));
    }
    lines.emplace_back();
  }
  if (!notes.action_items.empty()) {
    lines.emplace_back("*アクションアイテム*");
    for (const auto& a : notes.action_items) {
      const std::string_view mark = a.status == "completed" ? "✅" : "☐";
      const std::string owner = a.owner ? fmt::format("@{} ", slack_escape(*a.owner)) : "";
      const std::string deadline = a.deadline ? fmt::format("（期限: {}）", slack_escape(*a.deadline)) : "";
      lines.push_back(fmt::format("{} {}{}{}", mark, owner, slack_escape(a.task), deadline));
    }
    lines.emplace_back();
  }
  if (!notes.risks.empty()) {
    lines.emplace_back("*リスク*");
    for (const auto& r : notes.risks) lines.push_back(fmt::format("⚠️ {}", slack_escape(r)));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::expected<void, CommandError> post_markdown(std::string_view url, std::string_view markdown,
                                                const std::optional<std::string>& channel) {
  const CommandError refused{ErrorKind::InvalidInput, std::string(kSlackMarkdownRefused)};
  if (!url.starts_with(kSlackWebhookPrefix) && !slack_webhook_address_ok(url)) return std::unexpected(refused);
  auto request = slack_guarded_post(url);
  if (!request) return std::unexpected(request.error().kind == ErrorKind::InvalidInput ? refused : request.error());
  OrderedJson body{{"text", markdown}};
  if (channel) body["channel"] = *channel;
  request->json(body);
  auto response = http::client(kSlackMarkdownTimeoutSecs).send(*request);
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), "slack post: " + response.error().message()});
  }
  if (!response->success()) {
    return std::unexpected(CommandError{slack_status_kind(response->status),
                                        fmt::format("slack status {}: {}", http::status_text(response->status),
                                                    util::utf8_truncate(response->body, 200))});
  }
  return {};
}

}  // namespace quil::integrations
