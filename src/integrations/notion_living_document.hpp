// Living-document appends: new bullet points written into a registered
// Notion document directly below one of its scanned sections, so the newest
// entries stand right under the section's heading. Nothing is stored
// locally; the only effect is the change in Notion.
//
// Page command:
//   notion_append_to_section {targetDocId, sectionId, items} -> the number of items appended
//
// The bullets go into the block the section sits in (its parent, recorded
// by the scan: the page, a toggle, a column), right after the section's
// block, which Notion requires to be a direct child of it. A request that
// failed in a way that may have passed (a 5xx or a transport failure) is
// tried once more after a pause, but only after reading what now follows
// the section: bullets that did land are never sent twice.
//
// Errors: "Failed to load target doc: <db>", "Target document not found:
// <id>", "Failed to load sections: <db>", "Section not found: <id>",
// "Notion is not connected. Please connect in Settings first.", "invalid
// Notion id \"<v>\" (expected 32 hexadecimal digits)", "append_after_block
// failed: <the last attempt's error>", "DB lock poisoned: <lock>".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "util/json.hpp"

namespace quil::integrations {

inline constexpr int kAppendMaxAttempts = 2;
inline constexpr std::chrono::seconds kAppendRetryPause{1};
// Notion takes at most 100 child blocks and 500 KB a request: more items
// go in further requests, each after the last block of the one before.
inline constexpr size_t kAppendMaxBodyBytes = 450'000;
// How far the check after a failed attempt reads the parent's children
// looking for the section's block (pages of 100).
inline constexpr size_t kAppendCheckMaxPages = 200;

// {"object":"block","type":"bulleted_list_item","bulleted_list_item":{"rich_text":[...]}}
// with the whole text (split into rich-text pieces of at most 2,000
// characters, the service's limit, in one block).
nlohmann::json bulleted_list_block(std::string_view text);

// True for a failure worth one more try: the service's own failure (5xx)
// or no answer (a lost connection, a time-out).
bool is_retryable(const CommandError& error);

// Inserts one bulleted-list block per item, in order, right after the
// block `after` inside `parent`; the number of items, 0 without a request
// for none. Waits through the client's sleeper (1 s before a second try).
// Errors: "append_after_block failed: <cause>".
std::expected<size_t, CommandError> append_after_block(const NotionClient& client, std::string_view parent,
                                                      std::string_view after, const std::vector<std::string>& items);

namespace cmd {
CommandResult notion_append_to_section(db::DbState& state, std::string_view target_doc_id, std::string_view section_id,
                                       const std::vector<std::string>& items, const NotionClientMaker& make_client);
}  // namespace cmd

}  // namespace quil::integrations
