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
#include "integrations/notion_document_commands.hpp"
#include "integrations/salesforce.hpp"
#include "integrations/slack_commands.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "meetings/record_events.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

using module::StepResult;

bool notion_auto_post_on(db::Connection& conn) {
  auto row = db::read_row(conn, kNotionAutoPostPreference);
  return row && *row && **row == "true";
}

// What the follow-ups of a ready meeting need from the running
// application. The application owns it as managed state; the listener,
// wired once per process, sees it only while that application lives.
struct NotionFollowUps {
  NotionClientMaker make_client;
  std::function<db::Result<db::Connection>()> open;
  std::function<void(std::function<void()>)> spawn;
};

std::mutex notion_follow_ups_mutex;
std::weak_ptr<NotionFollowUps> notion_follow_ups_current;

std::shared_ptr<NotionFollowUps> notion_follow_ups() {
  std::lock_guard lock(notion_follow_ups_mutex);
  return notion_follow_ups_current.lock();
}

// A ready meeting goes to Notion as a page (unless an automation rule
// posts it already) and, when the user asked for it, its tracked action
// items as rows; on a connection of the task's own, off the writer's
// thread, so a slow Notion never holds up the pipeline.
void listen(meetings::RecordEvents& events) {
  listen_for_gdrive_exports(events);
  events.subscribe("notion follow-ups", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::MeetingReady || !e.view.exists) return {};
    // A meeting another device made ready went to Notion from that device.
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    const std::shared_ptr<NotionFollowUps> app = notion_follow_ups();
    if (!app || !app->make_client(e.conn).configured()) return {};
    const bool export_page = !notion_post_rules_enabled(e.conn);
    if (!export_page) {
      util::logger("quil::pipeline")->info("[pipeline] notion auto-export skipped: enabled notion_post rule(s) present");
    }
    const bool post_items = notion_auto_post_on(e.conn);
    if (!export_page && !post_items) return {};
    app->spawn([make_client = app->make_client, open = app->open, export_page, post_items, meeting_id = e.meeting_id] {
      auto log = util::logger("quil::integrations::notion");
      if (export_page) {
        auto conn = open();
        if (!conn) return log->warn("[Notion] DB init failed: {}", conn.error().message());
        auto_export_to_notion(std::move(*conn), meeting_id, make_client);
      }
      if (post_items) {
        auto conn = open();
        if (!conn) return log->warn("[Notion] DB init failed: {}", conn.error().message());
        post_action_items_to_db(std::move(*conn), meeting_id, make_client);
      }
    });
    return {};
  });
  listen_slack_and_mail(events);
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
      .open = c.own_connection(),
      .spawn = [&c](std::function<void()> f) { c.spawn_long(std::move(f)); }});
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
                       register_gdrive_commands, register_sheets_commands, register_document_commands},
          .steps = {{"notion follow-ups", 470, start_notion_follow_ups},
                    {"slack and mail follow-ups", 471, start_slack_and_mail},
                    {"Google Drive", 477, start_gdrive}},
          .settings = {kNotionDatabasePreference, kNotionDatabaseNamePreference, kNotionAutoPostPreference,
                       kGDriveFolderIdPreference, kGDriveFolderNamePreference, kGDriveTokenExpiryPreference},
          .listen = listen};
}

}  // namespace quil::integrations
