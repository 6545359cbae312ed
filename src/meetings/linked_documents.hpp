// The linked documents registry: Notion pages and databases the user keeps
// up to date after meetings (target documents), the headings and databases a
// structure scan found in them (sections), and where each kind of notes
// content goes (mapping rules).
//
// Every operation runs on a connection its caller holds (usually the shared
// one under its lock) and returns the database error unchanged; nothing is
// logged. Foreign keys do the clean-up: deleting a target document deletes
// its sections and rules, deleting a section deletes the rules that point at
// it, and deleting a database document deletes the rules that use it as
// destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::meetings {

enum class NotionDocType { Page, Database };

// "page" or "database", as stored and as written to JSON.
std::string_view to_string(NotionDocType type);
// The type of exactly "page" or "database"; nullopt for any other text.
std::optional<NotionDocType> notion_doc_type_from_str(std::string_view text);

// A registered Notion page or database. A user registers one Notion
// document once: (user_id, notion_doc_id) is unique.
struct TargetDoc {
  std::string id;  // UUID v4 made by the store
  std::string user_id;  // "local" for the desktop user
  std::string workspace_id;
  std::string notion_doc_id;
  NotionDocType notion_doc_type = NotionDocType::Page;
  std::string title;
  std::string url;
  std::optional<std::string> icon_emoji;
  std::optional<std::string> last_updated_at;  // Notion's last-edited time at registration
  std::string created_at;  // the database's time at insert
  std::string updated_at;  // the database's time at insert; never changed here
};

struct NewTargetDoc {
  std::string user_id;
  std::string workspace_id;
  std::string notion_doc_id;
  NotionDocType notion_doc_type = NotionDocType::Page;
  std::string title;
  std::string url;
  std::optional<std::string> icon_emoji;
  std::optional<std::string> last_updated_at;
};

// A heading (level 1-3) or database (level 0) found in a target document.
struct DocSection {
  std::string id;  // UUID v4 made by the store
  std::string target_doc_id;
  std::string block_id;  // Notion block id
  int64_t level = 0;  // 0 to 3; the table refuses others
  std::string title;
  std::optional<std::string> preview;
  std::optional<std::string> semantic_category;
  int64_t position = 0;  // order within the document
  std::string created_at;
  // The block whose children hold block_id (the page itself, a toggle, a
  // column): new blocks go in there, right after block_id. Absent for
  // sections scanned before it was recorded.
  std::optional<std::string> parent_block_id;
};

struct NewDocSection {
  std::string target_doc_id;
  std::string block_id;
  int64_t level = 0;
  std::string title;
  std::optional<std::string> preview;
  std::optional<std::string> semantic_category;
  int64_t position = 0;
  std::optional<std::string> parent_block_id;
};

// Where a mapping rule sends its content: a section of the document, or a
// database target document that receives rows.
struct MappingDest {
  enum class Kind { Section, Database };
  Kind kind = Kind::Section;
  std::string id;  // the section id, or the database document's registry id

  static MappingDest section(std::string section_id) { return {Kind::Section, std::move(section_id)}; }
  static MappingDest database(std::string doc_id) { return {Kind::Database, std::move(doc_id)}; }
};

// One rule per (target_doc_id, source_type).
struct MappingRule {
  std::string id;
  std::string target_doc_id;
  // "progress", "decision", "issue", "plan", "metric", "summary" or
  // "action_items" as the Notion integration uses them; not checked here.
  std::string source_type;
  MappingDest dest;
  std::string created_at;
};

// JSON forms, keys in field order (a section's parent_block_id stays
// inside: the pages never need it). A destination reads
// {"kind":"section","dest_section_id":...} or {"kind":"database","dest_doc_id":...}.
OrderedJson to_json(const TargetDoc& doc);
OrderedJson to_json(const DocSection& section);
OrderedJson to_json(const MappingDest& dest);
OrderedJson to_json(const MappingRule& rule);

// Registers a document under a fresh UUID v4 and returns that id. A second
// registration of the same Notion document by the same user fails on the
// unique constraint (its text contains "UNIQUE").
db::Result<std::string> insert_target_doc(db::Connection& conn, const NewTargetDoc& doc);

// The document with that registry id; nullopt (not an error) when none.
// A stored type other than "page" or "database" fails the read with
// "invalid notion_doc_type: <stored text>"; so does every list meeting it.
db::Result<std::optional<TargetDoc>> get_target_doc(db::Connection& conn, std::string_view id);

// Every document of user_id, newest first by created_at (one-second
// resolution; rows of the same second come in the database's order).
db::Result<std::vector<TargetDoc>> list_target_docs(db::Connection& conn, std::string_view user_id);

// Removes the registered document with that id, and with it its sections
// and rules and the rules of other documents that point at it. The number
// of documents removed: 0 for an unknown id.
db::Result<int64_t> delete_target_doc(db::Connection& conn, std::string_view id);

// Adds a section under a fresh UUID v4 and returns that id. Fails on the
// foreign key when the target document has no row, and on the level check
// outside 0-3.
db::Result<std::string> insert_section(db::Connection& conn, const NewDocSection& section);

// Saves the rule of (target_doc_id, source_type): inserts it under a fresh
// UUID v4, or, when the document already has a rule for that source type,
// replaces only its destination (the stored rule keeps its id and
// created_at). Returns the id of the stored rule either way. Fails on the
// foreign key when the document or destination has no row.
db::Result<std::string> upsert_rule(db::Connection& conn, std::string_view target_doc_id, std::string_view source_type,
                                const MappingDest& dest);

namespace sections {
// The document's sections by position ascending (equal positions in the
// database's order). The first row that cannot be read fails the call.
db::Result<std::vector<DocSection>> list_by_target_doc(db::Connection& conn, std::string_view target_doc_id);
// Removes every section of the document, and the rules that point at
// them; the number of sections removed.
db::Result<int64_t> delete_by_target_doc(db::Connection& conn, std::string_view target_doc_id);
}  // namespace sections

namespace rules {
// The document's rules by created_at ascending (the same second in the
// database's order). A row with neither or both destinations fails the call
// with "invalid mapping rule destination: ...".
db::Result<std::vector<MappingRule>> list_by_target_doc(db::Connection& conn, std::string_view target_doc_id);
// Removes every rule of the document; the number removed.
db::Result<int64_t> delete_by_target_doc(db::Connection& conn, std::string_view target_doc_id);
}  // namespace rules

}  // namespace quil::meetings
