// What an automation action works with, and where the work tools plug in.
//
// A work tool is declared in a module's descriptor (module::WorkTool: its
// action type, whether it is connected, the action, and the follow-up
// target its rules take over). The automation module declares today's, over
// the integrations' clients: "notion_post" (run by automation's own
// dispatch with the run's Notion client), "slack_post", "linear_issue",
// "hubspot_log" and "salesforce_log". The app assembles every module's into
// one WorkTools registry at start-up (app::assemble_extension_points) and
// keeps it as managed state, which the runs reach through ActionHost::tools.
// An action whose tool is not there, or not connected, is skipped with one
// info line: a success that wrote nothing (dispatch_action). The registry
// is fixed once made: safe from any thread.
//
// A rule that posts where a follow-up target would post takes the target
// over: the automation module declares "notion_post" as taking over the
// Notion page and "slack_post" the Slack message, so the default post of a
// finished meeting gives way to an enabled rule, whether or not its
// conditions match the meeting (module::FollowUpCall::taken_over).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/conditions.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/transcript.hpp"
#include "module/module.hpp"

namespace quil::auth {
struct AuthState;
}
namespace quil::security {
class KeyManager;
}

namespace quil::automation {

// A connection of the caller's own to the store.
using StoreOpener = std::function<db::Result<db::Connection>()>;
// init_db on the application-data directory.
StoreOpener store_opener_for(const std::filesystem::path& app_data);

class WorkTools;

// The application's states an action may need; any may be null (open
// empty).
struct ActionHost {
  db::DbState* db = nullptr;
  auth::AuthState* auth = nullptr;
  util::Guarded<security::KeyManager>* keys = nullptr;
  const WorkTools* tools = nullptr;
  // A connection of the run's own to the store.
  StoreOpener open;
};

// One action of a rule: its type and its JSON configuration text.
struct ActionSpec {
  std::string action_type;
  std::string action_config = "{}";
};

// The header of a meeting as pages and posts show it.
struct MeetingMeta {
  std::string title;  // "無題の会議" when untitled
  std::string date;   // stored date, or today "%Y-%m-%d"
  std::vector<std::string> participants;
  std::optional<std::string> project;
  int64_t duration_min = 0;
};

// The read-only snapshot of one finished meeting every action receives.
struct MeetingBundle {
  MeetingMeta meta;
  meetings::MeetingNotes notes;
  std::vector<meetings::TranscriptSegment> segments;
  std::vector<std::string> tags;          // sorted, no duplicates
  std::vector<std::string> participants;  // attendee e-mails, else the participant names
  MatchContext match_context;
  meetings::Meeting meeting;
};

// What "notion_post" needs of Notion: whether a token and a database are
// set, and one meeting page (the page's address, or the error text).
class NotionMeetingPages {
 public:
  virtual ~NotionMeetingPages() = default;
  virtual bool connected() const = 0;
  virtual std::expected<std::string, CommandError> create_meeting_page(const MeetingMeta& meta,
                                                                       const meetings::MeetingNotes& notes,
                                                                       std::string_view markdown) const = 0;
};
using NotionClientHandle = std::shared_ptr<const NotionMeetingPages>;

// What an action that did not fail did: wrote something to its service
// (the default, so `return {};` means written), or wrote nothing at all
// (not connected, no one to write to, no contact found). The run log
// tells the two apart.
enum class ActionEffect { Wrote, Nothing };
using ActionResult = std::expected<ActionEffect, CommandError>;
// A void result as an action's: success means written.
inline ActionResult wrote_unless_failed(std::expected<void, CommandError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return ActionEffect::Wrote;
}

// One work tool's action.
struct ActionRequest {
  std::string_view meeting_id;
  const ActionSpec& action;
  const MeetingBundle& bundle;
};

// The program's work tools by action type. Fixed once made; safe from any
// thread.
class WorkTools {
 public:
  WorkTools() = default;  // none
  // The tools given; refuses "work tool <type> is declared twice".
  static std::expected<WorkTools, std::string> of(std::vector<module::WorkTool> tools);
  // Every module's, in the module list's order.
  static std::expected<WorkTools, std::string> of_modules(const std::vector<module::Module>& modules);

  // Null when no module offers the action type.
  const module::WorkTool* find(std::string_view action_type) const;

 private:
  std::vector<module::WorkTool> tools_;
};

}  // namespace quil::automation
