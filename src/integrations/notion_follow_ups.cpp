#include "integrations/notion_follow_ups.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/preference_rows.hpp"
#include "integrations/gdrive_module.hpp"
#include "integrations/notion_settings.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/follow_ups.hpp"
#include "meetings/meeting_failures.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::integrations {
namespace {

struct NotionFollowUps {
  NotionClientMaker make_client;
  std::function<db::Result<db::Connection>()> open;
  EventSink* events = nullptr;
};

auto notion_step_log() { return util::logger("quil::integrations::notion"); }

std::expected<void, CommandError> notion_page_step(const module::FollowUpCall& call,
                                                   const meetings::FinishedMeeting& meeting) {
  const auto* app = call.host.states().find<NotionFollowUps>();
  if (app == nullptr) return {};
  auto conn = app->open();
  if (!conn) {
    notion_step_log()->warn("[Notion] DB init failed: {}", conn.error().message());
    return std::unexpected("DB init failed: " + conn.error().message());
  }
  if (auto rule = call.taken_over(*conn)) {
    util::logger("quil::pipeline")->info("[pipeline] notion auto-export skipped: enabled {} rule(s) present", *rule);
    return {};
  }
  auto exported = auto_export_to_notion(std::move(*conn), meeting.meeting_id, app->make_client,
                                        meeting.notes ? &*meeting.notes : nullptr);
  if (exported) return {};
  const CommandError failure = exported.error();
  // Kept before the open meeting page hears of it, so a retry it starts at
  // once clears what is kept rather than racing it. Quitting keeps nothing.
  if (meetings::follow_ups_stopping()) return {};
  auto kept = app->open();
  if (!kept) return std::unexpected(failure);  // the lane tries to keep it on a connection of its own
  meetings::record_follow_up_failure(*kept, meeting.meeting_id, call.id, call.place, failure.message(), failure.kind);
  if (app->events != nullptr) {
    app->events->emit(std::string(kNotionExportFailedEvent), notion_export_failure(meeting.meeting_id, failure));
  }
  return {};
}

// The rows' own operation checks the connection and logs each outcome.
std::expected<void, CommandError> notion_action_items_step(const module::FollowUpCall& call,
                                                           const meetings::FinishedMeeting& meeting) {
  const auto* app = call.host.states().find<NotionFollowUps>();
  if (app == nullptr) return {};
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
  // Once per notes generation, whether this step or a card posts them.
  auto claimed = meetings::claim_effect(*conn, meeting.meeting_id, meetings::kEffectNotionActionItems,
                                        meetings::EffectSource::FollowUp);
  if (!claimed) {
    log->warn("[Notion] auto-post not claimed: {}", claimed.error().message());
    return std::unexpected("Failed to record the Notion post: " + claimed.error().message());
  }
  if (claimed->held) {
    log->info("[Notion] auto-post skipped: action items of meeting {} already posted from these notes",
              meeting.meeting_id);
    return {};
  }
  const RowsOutcome posted = post_action_items_outcome(std::move(*conn), meeting.meeting_id, app->make_client);
  if (claimed->claim) {
    auto again = app->open();
    auto settled = again ? meetings::settle_effect(*again, *claimed->claim, posted.created > 0)
                         : db::Result<void>(std::unexpected(again.error()));
    if (!settled) log->warn("[Notion] auto-post of {} not recorded: {}", meeting.meeting_id, settled.error().message());
  }
  // Notion not connected: the switch has nothing to post to (logged).
  if (posted.failure && posted.failure->kind == ErrorKind::NotConfigured) return {};
  if (posted.failure) return std::unexpected(CommandError{posted.failure->kind, posted.failure->message()});
  if (posted.created < posted.total) {
    return std::unexpected(fmt::format("Notion refused {} of {} rows", posted.total - posted.created, posted.total));
  }
  return {};
}

}  // namespace

nlohmann::json notion_export_failure(std::string_view meeting_id, const CommandError& failure) {
  return {{"meeting_id", meeting_id},
          {"step", kNotionPageTarget},
          {"message", failure.text()},
          {"kind", error_kind_name(failure.kind)},
          {"code", failure.code},
          {"failed_at", util::now_rfc3339()}};
}

std::vector<module::FollowUpTarget> notion_follow_up_targets() {
  return {{.id = kNotionPageTarget, .name = "Notion page", .run = notion_page_step},
          {.id = kNotionActionItemsTarget,
           .name = "Notion action-item rows",
           .after = {kDriveDocumentTarget},
           .run = notion_action_items_step}};
}

void install_notion_follow_ups(CommandHost& host, NotionClientMaker make_client,
                               std::function<db::Result<db::Connection>()> open) {
  auto follow_ups =
      std::make_shared<NotionFollowUps>(NotionFollowUps{
          .make_client = std::move(make_client), .open = std::move(open), .events = &host.events()});
  host.states().manage(std::move(follow_ups));
}

module::StepResult start_notion_follow_ups(module::StartupContext& c) {
  std::optional<security::KeyManager> keys;
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) keys = **held;
  }
  install_notion_follow_ups(
      c.host(),
      [keys](db::Connection& conn) { return NotionClient::from_keychain_or_env(conn, keys ? &*keys : nullptr); },
      c.own_connection());
  return {};
}

}  // namespace quil::integrations
