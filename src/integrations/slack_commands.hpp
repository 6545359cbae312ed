// The Slack section of the settings and the posts of one meeting.
//
//   slack_connect       {webhookUrl}  -> null: tests the trimmed address with
//                       the connection message, then stores it
//   slack_status        {}            -> {"connected": bool} (no request)
//   slack_test          {}            -> null: posts the connection message
//   slack_disconnect    {}            -> null: forgets the stored address
//   slack_post_meeting  {meetingId}   -> null: posts the meeting's notes
//   slack_post_markdown {webhookUrl, markdown, channel?} -> null
//
// Errors: "Webhook URL cannot be empty", "Invalid webhook URL. Must start
// with https://hooks.slack.com/", "Slack is not connected", "Slack is not
// connected. Please configure in Settings.", "Lock error: <lock>", "Meeting
// not found: <db>", kSlackSensitiveTitle, "Notes not found: <db>", "No AI
// notes for this meeting", "Failed to parse notes: <reader>", the secret
// store's texts and the client's (slack.hpp). The address never appears in
// an answer or a log line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "db/db.hpp"
#include "integrations/slack.hpp"
#include "meetings/follow_up_effects.hpp"

namespace quil {
class CommandTable;
}
namespace quil::security {
class KeyManager;
}

namespace quil::integrations {

inline constexpr std::string_view kSlackSensitiveTitle =
    "This meeting's title matches the sensitive-title pattern; it is not posted to Slack";

void register_slack_commands(CommandTable& table);

// The automatic post of a finished meeting, on a connection of its own
// (closed before the request): its title (else "無題の会議"), date (else
// today; written as the user's local date and time in Japanese) and stored
// notes, unless its title is sensitive or these notes were posted already. Stops silently
// without a webhook; every other outcome is logged ("[Slack] ..."). The
// error: what failed, as logged, with its kind.
// The post of a stored meeting as above, made once per notes generation
// whoever asks (meetings/follow_up_effects.hpp): held is set, and nothing
// is posted, when these notes were posted (or are being posted) already.
// Errors: the reading's texts (kSlackSensitiveTitle among them), "DB init
// failed: <db>", "Failed to record the Slack post: <db>", the client's.
struct SlackOnce {
  std::optional<meetings::FollowUpEffect> held;
};
std::expected<SlackOnce, CommandError> post_meeting_once(const std::function<db::Result<db::Connection>()>& open,
                                                         const SlackClient& client, std::string_view meeting_id,
                                                         meetings::EffectSource source);

std::expected<void, CommandError> auto_export_to_slack(const std::function<db::Result<db::Connection>()>& open,
                                                       const security::KeyManager* keys, std::string_view meeting_id);

namespace cmd {
CommandResult slack_connect(const security::KeyManager& keys, std::string_view webhook_url);
CommandResult slack_status(const security::KeyManager* keys);
CommandResult slack_test(const security::KeyManager* keys);
CommandResult slack_disconnect(const security::KeyManager* keys);
CommandResult slack_post_meeting(db::DbState& state, const security::KeyManager* keys, std::string_view meeting_id);
CommandResult slack_post_markdown(std::string_view webhook_url, std::string_view markdown,
                                  const std::optional<std::string>& channel);
}  // namespace cmd

}  // namespace quil::integrations
