// Running the three cards that write into the user's Notion workspace:
//   workflow_execute_action_items    {meetingId} -> "Action items {n} 件 Notion DB に投稿"
//   workflow_execute_decisions_to_db {meetingId} -> "Decision Log {n} 件 Notion DB に投稿"
//   workflow_execute_monthly_update  {meetingId, targetDocId, filterSource?}
//       -> "{a} 件を Notion page に追記" [+ " ({b} 件 DB target は Phase 2 で対応)"]
//
// A card that posted nothing fails, so the dialog shows it as a failure and
// never counts it as an approval: Notion not connected ("Notion is not
// connected. Connect in Settings first.", kind NotConfigured), nothing to
// post ("No action items to post for this meeting", "No decisions to post
// for this meeting", "No mapping rule had notes content to append"), notes or rows that cannot be read, and Notion
// refusing the post or every row (the texts of notion_commands.hpp).
//
// Nothing is recorded locally: running a card twice posts twice. No
// connection or lock is held while Notion answers.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "meetings/linked_documents.hpp"
#include "util/json.hpp"

namespace quil::workflow {

inline constexpr std::string_view kNotionNotConnected = "Notion is not connected. Connect in Settings first.";

// Inserts lines, one bulleted-list block each and in order, directly after
// the section's heading block in the registered page; the number of blocks
// added, or "append_after_block failed: <why>". No lines: 0, no request.
// Blocking; safe from any thread.
using SectionAppend = std::function<std::expected<size_t, std::string>(
    const integrations::NotionClient& client, const meetings::TargetDoc& doc, const meetings::DocSection& section,
    const std::vector<std::string>& lines)>;

// The append every build has: the living-document append into the
// section's parent block (the page for a heading on the page), after the
// section's block, which never sends bullets twice after a time-out.
std::expected<size_t, std::string> append_after_section(const integrations::NotionClient& client,
                                                        const meetings::TargetDoc& doc,
                                                        const meetings::DocSection& section,
                                                        const std::vector<std::string>& lines);

// What the commands need: a store connection of their own, and the Notion
// client built on a connection.
struct NotionCardServices {
  std::function<db::Result<db::Connection>()> open;
  integrations::NotionClientMaker make_client;
  SectionAppend append = append_after_section;
};

CommandResult workflow_execute_action_items(const NotionCardServices& services, std::string_view meeting_id);
CommandResult workflow_execute_decisions_to_db(const NotionCardServices& services, std::string_view meeting_id);

// Errors beyond the common ones: "DB lock poisoned: <lock>", load_notes's
// texts, "Failed to load target doc: <db>", "Target document not found:
// <id>", "Failed to list mapping rules: <db>", "Failed to list sections:
// <db>", the append's text (blocks of earlier rules stay in the page).
CommandResult workflow_execute_monthly_update(db::DbState& state, const NotionCardServices& services,
                                              std::string_view meeting_id, std::string_view target_doc_id,
                                              const std::optional<std::string>& filter_source);

}  // namespace quil::workflow
