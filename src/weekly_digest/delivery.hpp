// Where the weekly digest goes: the user's Slack incoming webhook, and the
// notes e-mail sent by the backend's send-meeting-notes function. One
// attempt each, on the shared HTTP client with a 30-second time-out;
// blocking. The webhook address and the access token never reach a log.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/key_manager.hpp"

namespace quil::weekly_digest {

inline constexpr std::string_view kSlackWebhookSecret = "slack_webhook_url";
inline constexpr std::string_view kSlackWebhookVariable = "SLACK_WEBHOOK_URL";
// The backend's answer when it cannot send mail yet (status 501).
inline constexpr std::string_view kEmailNotConfigured = "email_not_configured";

class SlackClient {
 public:
  explicit SlackClient(std::string webhook_url) : webhook_url_(std::move(webhook_url)) {}
  // The secret store's "slack_webhook_url", else SLACK_WEBHOOK_URL; none
  // when neither is set (or blank).
  static std::optional<SlackClient> from_keychain_or_env(const security::KeyManager& keys);

  // POSTs {"text": text, "unfurl_links": false}. The text goes as given:
  // callers escape it (escape_slack). Errors: "Slack webhook URL not
  // configured", "Slack webhook URL must be an https URL, or an http URL on
  // a loopback address", "Slack webhook request failed: <error>", "Slack
  // webhook error (<status>): <body>".
  std::expected<void, std::string> post_text(std::string_view text) const;

 private:
  std::string webhook_url_;
};

struct NotesEmail {
  std::vector<std::string> to;
  std::string subject;
  std::string html;
  std::optional<std::string> text;
};

// POSTs the e-mail to <base>/functions/v1/send-meeting-notes with the
// public key (apikey) and the user's access token (Bearer). Errors:
// backend_endpoint's (an unsafe base), kEmailNotConfigured for status 501,
// "send-meeting-notes error (<status>): <body>", "send-meeting-notes
// request failed: <error>".
std::expected<void, std::string> send_via_edge_fn(std::string_view base_url, std::string_view anon_key,
                                                  std::string_view access_token, const NotesEmail& email);

}  // namespace quil::weekly_digest
