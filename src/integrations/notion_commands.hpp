// What the program does with Notion: a meeting page on demand and after
// recording, tracked action items and decisions as database rows.
//
// Page commands (shared connection, its lock released before the first
// request, so a slow Notion never blocks other commands):
//   notion_export_meeting     {meetingId} -> the new page's address; a
//                             failure kept from the meeting's finish
//                             (notion_page) is cleared
//   notion_post_action_items  {meetingId} -> {"posted": n, "failed": [{"title", "error", "kind", "code"}]}
// Errors: "Lock error: <lock>", "Notion is not configured. Please connect
// in Settings.", "Meeting not found: <db>", "Notes not found: <db>", "No AI
// notes found for this meeting", "Segments not found: <db>", "Failed to
// parse notes JSON: <reader>", "Failed to prepare query: <db>", "Failed to
// query action items: <db>", "Row error: <db>", and the client's texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "meetings/meetings.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::integrations {

void register_commands(CommandTable& table);

// The page header of a stored meeting: its title (else "無題の会議"), its
// date (else today), no participants, no project, whole minutes.
MeetingMeta meeting_meta(const meetings::Meeting& meeting);

// The transcript of stored segments, "speaker：text" a line.
std::string transcript_text(db::Connection& conn, std::string_view meeting_id, std::string* error);

// The loaders: own the connection handed over and close it before the
// first request. The number of rows created; 0 when skipped or failed
// (every outcome is logged). make_client builds the client on the
// connection (tests give it their transport).
using NotionClientMaker = std::function<NotionClient(db::Connection&)>;
size_t post_action_items_to_db(db::Connection conn, std::string_view meeting_id, const NotionClientMaker& make_client);
size_t post_decisions_to_db(db::Connection conn, std::string_view meeting_id, const NotionClientMaker& make_client);

// What one of those loaders did, for a caller that tells the user: the
// rows created out of `total` tried, and why nothing went when nothing
// did. The failure is set when Notion is not configured
// (kNotionNotConfigured, of kind NotConfigured), when the rows or notes
// cannot be read (the reader's text), when the post itself failed (the
// client's text) and when Notion refused every row ("Notion refused every
// row: <first row's error>"); it stays unset when there was nothing to
// post (total 0). The same log lines as the loaders above.
struct RowsOutcome {
  size_t created = 0;
  size_t total = 0;
  std::optional<CommandError> failure;
};
RowsOutcome post_action_items_outcome(db::Connection conn, std::string_view meeting_id,
                                      const NotionClientMaker& make_client);
RowsOutcome post_decisions_outcome(db::Connection conn, std::string_view meeting_id,
                                   const NotionClientMaker& make_client);

// The pipeline's export of a finished meeting, on a connection of its own:
// silent without a token and database; every other outcome is logged,
// nothing is stored. notes: the notes that finished it (else the stored
// ones). The error: what failed, as logged.
std::expected<void, CommandError> auto_export_to_notion(db::Connection conn, std::string_view meeting_id,
                                                       const NotionClientMaker& make_client,
                                                       const meetings::MeetingNotes* notes = nullptr);

namespace cmd {
CommandResult notion_export_meeting(db::DbState& state, std::string_view meeting_id, const NotionClientMaker& make_client);
CommandResult notion_post_action_items(db::DbState& state, std::string_view meeting_id,
                                       const NotionClientMaker& make_client);
}  // namespace cmd

}  // namespace quil::integrations
