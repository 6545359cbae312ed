// What an automation action works with, and where the work tools plug in.
//
// The work tools (Slack, HubSpot, Salesforce, Linear) and Notion live in
// their own modules above this one. Each fills its entry here from its
// module's start-up: register_action_tool for an action type, and
// register_notion_connector for the Notion page of "notion_post". Until a
// tool is registered, its action counts as not connected: skipped with one
// info line, a success. Registration is safe from any thread.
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

// The application's states an action may need; any may be null.
struct ActionHost {
  db::DbState* db = nullptr;
  auth::AuthState* auth = nullptr;
  util::Guarded<security::KeyManager>* keys = nullptr;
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
  virtual std::expected<std::string, std::string> create_meeting_page(const MeetingMeta& meta,
                                                                      const meetings::MeetingNotes& notes,
                                                                      std::string_view markdown) const = 0;
};
using NotionClientHandle = std::shared_ptr<const NotionMeetingPages>;
// Builds the client afresh from the secret store and the store connection
// given. Without a connector the client is not connected.
using NotionConnector = std::function<NotionClientHandle(db::Connection& conn)>;
void register_notion_connector(NotionConnector connector);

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
struct ActionTool {
  // Whether its credentials are present (built afresh from the secret store).
  std::function<bool()> connected;
  // The action itself: what it did, or an error text.
  std::function<ActionResult(const ActionRequest&)> run;
};
// For "slack_post", "hubspot_log", "salesforce_log", "linear_issue"; a
// later registration replaces an earlier one.
void register_action_tool(std::string action_type, ActionTool tool);
void unregister_action_tool(std::string_view action_type);

}  // namespace quil::automation
