// Notion documents as the living-document features see them: the search
// the user picks pages and databases from, the NotionDoc record of one hit,
// the paged reading of a block's children, and the registry of target
// documents (the rows live in meetings/linked_documents.hpp). Registering
// stores what the page sends and asks Notion nothing; the registry row's own
// id, not the Notion id, names a target document everywhere else.
//
// Page commands (the shared connection's lock is never held across a
// request to Notion):
//   notion_search_docs            {query?, kinds?} -> [NotionDoc]  (waits on Notion)
//   notion_list_target_docs       {}               -> [TargetDoc], newest first
//   notion_register_target_doc    {doc}            -> the new row's id
//   notion_unregister_target_doc  {id}             -> null (its sections and rules go with it)
// Errors:
//   "Notion is not connected. Please connect in Settings first."  (no token or no database)
//   "Notion search response missing 'results'"
//   "invalid doc_type \"<v>\" (expected page or database)"
//   "invalid Notion id \"<v>\" (expected 32 hexadecimal digits)"
//   "This document is already registered."
//   "Failed to register target document: <db>", "Failed to list target
//   documents: <db>", "Failed to unregister target document: <db>",
//   "DB lock poisoned: <lock>", and the client's texts (notion.hpp).
// Where one kind covers failures the page tells apart, the error's code
// says which (util/error_kind.hpp): "not_connected", "invalid_id",
// "already_registered"; the structure scan and the section append add
// "document_not_found", "section_not_found", "too_large"; the mapping
// "no_model_key", "model_failed", "mapping_unreadable", "save_failed".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "util/json.hpp"

namespace quil::integrations {

inline constexpr std::string_view kNotionNotConnected = "Notion is not connected. Please connect in Settings first.";
// The user every registry row belongs to on the desktop.
inline constexpr std::string_view kLocalUser = "local";
inline constexpr size_t kNotionSearchPageSize = 50;

// One Notion page or database as the pages see it. JSON keys in this
// order: id, doc_type, title, url, icon_emoji, last_updated_at,
// workspace_id (the last three null when absent).
struct NotionDoc {
  std::string id;
  std::string doc_type;  // "page" or "database" (as read; the register command checks it)
  std::string title;
  std::string url;
  std::optional<std::string> icon_emoji;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> workspace_id;
};

OrderedJson to_json(const NotionDoc& doc);

// A NotionDoc sent by a page: an object whose id, doc_type, title and url
// are strings (the other three may be missing or null; unknown keys are
// ignored), or an array of exactly seven values in the key order. Errors
// ("missing field `url`", "invalid type: ..., expected a string", ...)
// become the command's argument error.
std::expected<NotionDoc, std::string> notion_doc_from_json(const nlohmann::json& value);

// One element of a search reply read as a NotionDoc: object "page" or
// "database" with a string id and url; the title from the first title
// property of a page (properties in byte order of their names) or the
// first piece of a database's title, "Untitled" when there is none. Any
// other value gives nothing. Pure.
std::optional<NotionDoc> parse_notion_doc(const nlohmann::json& hit);

// One POST /search (page_size 50, newest edit first, no further pages):
// the trimmed query when not empty; the object filter when kinds is
// exactly one of "page" or "database". With kinds given and not empty,
// only hits whose doc_type is one of them (byte for byte) are kept.
std::expected<std::vector<NotionDoc>, CommandError> search_docs(const NotionClient& client,
                                                               const std::optional<std::string>& query,
                                                               const std::optional<std::vector<std::string>>& kinds);

// One page (at most 100) of a block's children: GET
// /blocks/<id>/children?page_size=100[&start_cursor=<cursor>], both
// percent-encoded. The reply as it came, or the client's error.
std::expected<nlohmann::json, CommandError> fetch_block_children(const NotionClient& client, std::string_view block_id,
                                                                const std::optional<std::string>& cursor);

// The text of a block's rich text in one piece (the plain_text of every
// element, else its text.content), for comparing with what was sent.
std::string block_plain_text(const nlohmann::json& block);

// What the pages see of "not connected": NotConfigured.
CommandError notion_not_connected();
// "DB lock poisoned: <lock>".
CommandError db_lock_poisoned(const util::LockError& error);

namespace cmd {
CommandResult notion_search_docs(db::DbState& state, const std::optional<std::string>& query,
                                 const std::optional<std::vector<std::string>>& kinds,
                                 const NotionClientMaker& make_client);
CommandResult notion_list_target_docs(db::DbState& state);
CommandResult notion_register_target_doc(db::DbState& state, const NotionDoc& doc);
CommandResult notion_unregister_target_doc(db::DbState& state, std::string_view id);
}  // namespace cmd

}  // namespace quil::integrations
