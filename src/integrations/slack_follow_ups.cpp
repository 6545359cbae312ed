#include "integrations/slack_follow_ups.hpp"

#include <memory>
#include <optional>
#include <string>

#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "integrations/notes_email.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_commands.hpp"
#include "meetings/follow_ups.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

// What the follow-ups need from the running application; it owns this as
// managed state, and the steps (registered once per process) see it only
// while that application lives.
struct SlackMailFollowUps {
  std::function<db::Result<db::Connection>()> open;
  std::function<std::optional<security::KeyManager>()> keys;
  std::function<std::expected<std::optional<std::string>, std::string>()> access_token;
};

// Gives way to an enabled rule that takes the message over, whether or not
// its conditions match this meeting: the rule takes the channel over.
std::expected<void, CommandError> slack_message_step(const module::FollowUpCall& call,
                                                     const meetings::FinishedMeeting& meeting) {
  const auto* app = call.host.states().find<SlackMailFollowUps>();
  if (app == nullptr) return {};
  if (!call.taken_over_by.empty()) {
    auto conn = app->open();
    if (conn) {
      if (auto rule = call.taken_over(*conn)) {
        util::logger("quil::pipeline")->info("[pipeline] slack auto-export skipped: enabled {} rule(s) present", *rule);
        return {};
      }
    }
  }
  const std::optional<security::KeyManager> keys = app->keys();
  return auto_export_to_slack(app->open, keys ? &*keys : nullptr, meeting.meeting_id);
}

std::expected<void, CommandError> notes_email_step(const module::FollowUpCall& call,
                                                   const meetings::FinishedMeeting& meeting) {
  const auto* app = call.host.states().find<SlackMailFollowUps>();
  if (app == nullptr) return {};
  const std::optional<security::KeyManager> keys = app->keys();
  return run_notes_email_for_meeting(
      {.open = app->open, .access_token = app->access_token, .keys = keys ? &*keys : nullptr}, meeting.meeting_id);
}

}  // namespace

std::vector<module::FollowUpTarget> slack_and_mail_targets() {
  return {{.id = kSlackMessageTarget, .name = "Slack message", .after = {"notion_page"}, .run = slack_message_step},
          {.id = kNotesEmailTarget, .name = "notes e-mail", .after = {"automation_rules"}, .run = notes_email_step}};
}

void install_slack_and_mail(CommandHost& host, std::function<db::Result<db::Connection>()> open) {
  StateRegistry& states = host.states();
  auto follow_ups = std::make_shared<SlackMailFollowUps>(SlackMailFollowUps{
      .open = std::move(open),
      .keys = [&states]() -> std::optional<security::KeyManager> {
        if (auto* state = states.find<security::KeyManagerState>()) {
          if (auto held = state->lock()) return **held;
        }
        return std::nullopt;
      },
      // The signed-in user's token, refreshed first when close to expiry.
      .access_token = [&host, &states]() -> std::expected<std::optional<std::string>, std::string> {
        auto* auth_state = states.find<auth::AuthState>();
        if (auth_state != nullptr && auth_state->slot.broken()) return std::unexpected(std::string(kAuthStatePoisoned));
        auto session = auth::ensure_fresh_session(host);
        if (session) return std::optional<std::string>(session->access_token);
        // Still holding a session means its renewal failed, not a sign-out.
        if (auth_state != nullptr && auth::snapshot_auth_state(*auth_state).kind != auth::Snapshot::Kind::Nothing) {
          return std::unexpected(std::string(kSessionRefreshFailed));
        }
        return std::optional<std::string>();
      }});
  states.manage(std::move(follow_ups));
}

module::StepResult start_slack_and_mail(module::StartupContext& c) {
  install_slack_and_mail(c.host(), c.own_connection());
  return {};
}

}  // namespace quil::integrations
