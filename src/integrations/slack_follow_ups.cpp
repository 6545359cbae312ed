#include "integrations/slack_follow_ups.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/fresh_session.hpp"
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

}  // namespace

void set_slack_post_rules_check(SlackPostRulesCheck check) { slack_rules_check.store(check); }

void listen_slack_and_mail(meetings::RecordEvents& events) {
  events.subscribe("slack and mail follow-ups", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::MeetingReady || !e.view.exists || e.view.in_trash()) return {};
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

module::StepResult start_slack_and_mail(module::StartupContext& c) {
  StateRegistry& states = c.states();
  module::StartupContext& app = c;
  auto follow_ups = std::make_shared<SlackMailFollowUps>(SlackMailFollowUps{
      .open = c.own_connection(),
      .spawn = [&app](std::function<void()> f) { app.spawn_long(std::move(f)); },
      .keys = [&states]() -> std::optional<security::KeyManager> {
        if (auto* state = states.find<security::KeyManagerState>()) {
          if (auto held = state->lock()) return **held;
        }
        return std::nullopt;
      },
      // The signed-in user's token, refreshed first when close to expiry.
      .access_token = [&app]() -> std::expected<std::optional<std::string>, std::string> {
        auto session = auth::ensure_fresh_session(app.host());
        if (!session) return std::optional<std::string>();
        return std::optional<std::string>(session->access_token);
      }});
  c.manage(follow_ups);
  std::lock_guard lock(slack_mail_mutex);
  slack_mail_current = follow_ups;
  return {};
}

}  // namespace quil::integrations
