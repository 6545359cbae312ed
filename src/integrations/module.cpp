#include "integrations/module.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/preference_rows.hpp"
#include "integrations/gdrive_commands.hpp"
#include "integrations/gdrive_module.hpp"
#include "integrations/google_sheets.hpp"
#include "integrations/hubspot.hpp"
#include "integrations/linear.hpp"
#include "integrations/notes_email_commands.hpp"
#include "integrations/notion_commands.hpp"
#include "integrations/salesforce.hpp"
#include "integrations/slack_commands.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "meetings/follow_ups.hpp"
#include "meetings/record_events.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

using module::StepResult;

// What the Notion steps of a finished meeting need from the running
// application. The application owns it as managed state; the steps,
// registered once per process, see it only while that application lives.
struct NotionFollowUps {
  NotionClientMaker make_client;
  std::function<db::Result<db::Connection>()> open;
};

std::mutex notion_follow_ups_mutex;
std::weak_ptr<NotionFollowUps> notion_follow_ups_current;

std::shared_ptr<NotionFollowUps> notion_follow_ups() {
  std::lock_guard lock(notion_follow_ups_mutex);
  return notion_follow_ups_current.lock();
}

auto notion_step_log() { return util::logger("quil::integrations::notion"); }

// The meeting as a page of the chosen database, unless an enabled
// notion_post rule (matching this meeting or not) posts pages already.
std::expected<void, std::string> notion_page_step(const meetings::FinishedMeeting& meeting) {
  const std::shared_ptr<NotionFollowUps> app = notion_follow_ups();
  if (!app) return {};
  auto conn = app->open();
  if (!conn) {
    notion_step_log()->warn("[Notion] DB init failed: {}", conn.error().message());
    return std::unexpected("DB init failed: " + conn.error().message());
  }
  if (notion_post_rules_enabled(*conn)) {
    util::logger("quil::pipeline")->info("[pipeline] notion auto-export skipped: enabled notion_post rule(s) present");
    return {};
  }
  return auto_export_to_notion(std::move(*conn), meeting.meeting_id, app->make_client,
                               meeting.notes ? &*meeting.notes : nullptr);
}

// The meeting's tracked action items as rows, when the user switched it on
// (the rows' own operation checks the connection and logs each outcome).
std::expected<void, std::string> notion_action_items_step(const meetings::FinishedMeeting& meeting) {
  const std::shared_ptr<NotionFollowUps> app = notion_follow_ups();
  if (!app) return {};
  auto log = notion_step_log();
  auto conn = app->open();
  if (!conn) {
    log->warn("[Notion] auto-post: init_db failed: {}", conn.error().message());
    return std::unexpected("DB init failed: " + conn.error().message());
  }
  auto row = db::read_row(*conn, kNotionAutoPostPreference);
  if (!row) {
    log->warn("[Notion] auto-post pref read failed: {}", row.error().message());
    return std::unexpected("auto-post pref read failed: " + row.error().message());
  }
  if (!*row || **row != "true") return {};
  std::string failure;
  (void)post_action_items_to_db(std::move(*conn), meeting.meeting_id, app->make_client, &failure);
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

void listen(meetings::RecordEvents&) {
  using meetings::FollowUpStep;
  meetings::register_follow_up_step(FollowUpStep::NotionPage, notion_page_step);
  meetings::register_follow_up_step(FollowUpStep::NotionActionItems, notion_action_items_step);
  register_slack_and_mail();
  register_gdrive_export();
}

StepResult start_notion_follow_ups(module::StartupContext& c) {
  std::optional<security::KeyManager> keys;
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) keys = **held;
  }
  auto follow_ups = std::make_shared<NotionFollowUps>(NotionFollowUps{
      .make_client = [keys](db::Connection& conn) {
        return NotionClient::from_keychain_or_env(conn, keys ? &*keys : nullptr);
      },
      .open = c.own_connection()});
  c.manage(follow_ups);
  std::lock_guard lock(notion_follow_ups_mutex);
  notion_follow_ups_current = follow_ups;
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "integrations",
          .commands = {register_commands, linear::register_commands, hubspot::register_commands,
                       salesforce::register_commands, register_slack_commands, register_notes_email_commands,
                       register_gdrive_commands, register_sheets_commands},
          .steps = {{"notion follow-ups", 470, start_notion_follow_ups},
                    {"slack and mail follow-ups", 471, start_slack_and_mail},
                    {"Google Drive", 477, start_gdrive}},
          .settings = {kNotionDatabasePreference, kNotionDatabaseNamePreference, kNotionAutoPostPreference,
                       kGDriveFolderIdPreference, kGDriveFolderNamePreference, kGDriveTokenExpiryPreference},
          .listen = listen};
}

}  // namespace quil::integrations
