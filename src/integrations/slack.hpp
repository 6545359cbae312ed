// Slack through the user's incoming webhook: one small JSON message per
// post, to the one address the user pasted in the settings. The address is
// the credential (its path holds the secret): it lives in the secret store
// ("slack_webhook_url", else SLACK_WEBHOOK_URL), goes only to Slack's
// webhook host over https (tests: a host:port named in
// QUIL_OUTBOUND_ALLOW_HOSTS), through the outbound guard, and never reaches a
// log or an error text.
//
// Used by the settings commands (slack_commands.hpp), the automatic post of
// a finished meeting, the automation's "slack_post" action and the weekly
// digest. Blocking; safe from any thread (nothing is shared but the secret
// store, which guards itself).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/meeting_notes.hpp"
#include "util/error_kind.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::integrations {

inline constexpr std::string_view kSlackWebhookSecret = "slack_webhook_url";
inline constexpr std::string_view kSlackWebhookVariable = "SLACK_WEBHOOK_URL";
// What every webhook address starts with (case-sensitive).
inline constexpr std::string_view kSlackWebhookPrefix = "https://hooks.slack.com/";
// Posted by slack_connect and slack_test.
inline constexpr std::string_view kSlackConnectionMessage =
    "✅ Quil が Slack に接続されました。会議が終わると、ここに議事録が届きます。";

// Whether the address may carry a webhook's secret: kSlackWebhookPrefix,
// or an address whose host:port QUIL_OUTBOUND_ALLOW_HOSTS names.
bool slack_webhook_address_ok(std::string_view url);

// text with "&", "<" and ">" as Slack's entities, so nothing a title or a
// transcript holds becomes a mention (<!channel>) or a link.
std::string slack_escape(std::string_view text);

class SlackClient {
 public:
  SlackClient() = default;
  explicit SlackClient(std::optional<std::string> url) : url_(std::move(url)) {}

  // The secret store's "slack_webhook_url" (keys may be null), else
  // SLACK_WEBHOOK_URL; a value blank after trimming counts as none.
  static SlackClient from_keychain_or_env(const security::KeyManager* keys);

  bool has_url() const { return url_.has_value(); }

  // POSTs {"text": text, "unfurl_links": false}; the text goes as given.
  // Errors, with their kinds: "Slack webhook URL not configured"
  // (NotConfigured), kSlackAddressRefused (InvalidInput), "Slack webhook
  // request failed: <http error>" (Network), "Slack webhook error (<status>
  // <reason>): <body>" (KeyRefused for 403, 404 and 410, which is how Slack
  // turns away a revoked or mistyped address; else by status).
  std::expected<void, CommandError> post_text(std::string_view text) const;

  // The meeting message (slack_meeting_message) posted with post_text.
  std::expected<void, CommandError> post_meeting_summary(std::string_view title, std::string_view date,
                                                         const meetings::MeetingNotes& notes) const;

 private:
  std::optional<std::string> url_;
};

inline constexpr std::string_view kSlackMarkdownRefused =
    "invalid Slack webhook URL: it must start with https://hooks.slack.com/";
inline constexpr std::string_view kSlackAddressRefused =
    "Slack webhook URL must be an https://hooks.slack.com/ address";

// One meeting as a Slack message: the title line, summary, decisions,
// action items and risks, every text from the meeting escaped.
std::string slack_meeting_message(std::string_view title, std::string_view date, const meetings::MeetingNotes& notes);

// POSTs {"text": markdown[, "channel": channel]} to url (used exactly as
// given) with a 10-second time-out. Errors: kSlackMarkdownRefused
// (InvalidInput; the address itself is never shown: part of it is the
// secret), "slack post: <http error>" (the transport's kind), "slack status
// <status> <reason>: <first 200 characters of the body>" (by status as
// post_text's).
std::expected<void, CommandError> post_markdown(std::string_view url, std::string_view markdown,
                                                const std::optional<std::string>& channel);

}  // namespace quil::integrations
