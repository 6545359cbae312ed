#include "integrations/slack_follow_ups.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "integrations/notes_email.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_commands.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

// What the follow-ups need from the running application; it owns this as
// managed state, and the listener (wired once per process) sees it only
// while that application lives.
struct SlackMailFollowUps {
  std::function<db::Result<db::Connection>()> open;
  std::function<void(std::function<void()>)> spawn;
  std::function<std::optional<security::KeyManager>()> keys;
  std::function<std::expected<std::optional<std::string>, std::string>()> access_token;
};

std::mutex slack_mail_mutex;
std::weak_ptr<SlackMailFollowUps> slack_mail_current;
std::atomic<SlackPostRulesCheck> slack_rules_check{nullptr};

std::shared_ptr<SlackMailFollowUps> slack_mail_follow_ups() {
  std::lock_guard lock(slack_mail_mutex);
  return slack_mail_current.lock();
}

// The meetings whose notes were generated here and not yet shared.
std::mutex slack_mail_fresh_mutex;
std::set<std::string, std::less<>> slack_mail_fresh_notes;

void slack_mail_note_fresh(const std::string& meeting_id) {
  std::lock_guard lock(slack_mail_fresh_mutex);
  slack_mail_fresh_notes.insert(meeting_id);
}

// Whether the meeting had fresh notes; they count as shared from now on.
bool slack_mail_take_fresh(std::string_view meeting_id) {
  std::lock_guard lock(slack_mail_fresh_mutex);
  auto found = slack_mail_fresh_notes.find(meeting_id);
  if (found == slack_mail_fresh_notes.end()) return false;
  slack_mail_fresh_notes.erase(found);
  return true;
}

}  // namespace

void set_slack_post_rules_check(SlackPostRulesCheck check) { slack_rules_check.store(check); }

void listen_slack_and_mail(meetings::RecordEvents& events) {
  events.subscribe("slack and mail follow-ups", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change == meetings::RecordChange::NotesStored) {
      if (e.origin == meetings::NotesOrigin::Generated) slack_mail_note_fresh(e.meeting_id);
      return {};
    }
    if (e.change == meetings::RecordChange::Deleted) {
      (void)slack_mail_take_fresh(e.meeting_id);
      return {};
    }
    if (e.change != meetings::RecordChange::MeetingReady || !slack_mail_take_fresh(e.meeting_id)) return {};
    if (!e.view.exists || e.view.in_trash()) return {};
    // A meeting another device made ready was posted and mailed from there.
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    const std::shared_ptr<SlackMailFollowUps> app = slack_mail_follow_ups();
    if (!app) return {};
    const SlackPostRulesCheck check = slack_rules_check.load();
    bool post_slack = true;
    if (check != nullptr && check(e.conn)) {
      util::logger("quil::pipeline")->info("[pipeline] slack auto-export skipped: enabled slack_post rule(s) present");
      post_slack = false;
    }
    app->spawn([app, post_slack, meeting_id = e.meeting_id] {
      const std::optional<security::KeyManager> keys = app->keys();
      if (post_slack) auto_export_to_slack(app->open, keys ? &*keys : nullptr, meeting_id);
      run_notes_email_for_meeting({.open = app->open, .access_token = app->access_token, .keys = keys ? &*keys : nullptr},
                                  meeting_id);
    });
    return {};
  });
}

void install_slack_and_mail(CommandHost& host, std::function<db::Result<db::Connection>()> open,
                            std::function<void(std::function<void()>)> spawn) {
  StateRegistry& states = host.states();
  auto follow_ups = std::make_shared<SlackMailFollowUps>(SlackMailFollowUps{
      .open = std::move(open),
      .spawn = std::move(spawn),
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
  states.manage(follow_ups);
  std::lock_guard lock(slack_mail_mutex);
  slack_mail_current = follow_ups;
}

module::StepResult start_slack_and_mail(module::StartupContext& c) {
  module::StartupContext& app = c;
  install_slack_and_mail(c.host(), c.own_connection(),
                         [&app](std::function<void()> f) { app.spawn_long(std::move(f)); });
  return {};
}

}  // namespace quil::integrations
