#include "meetings/linked_documents.hpp"

#include <sqlite3.h>

#include "util/json_fields.hpp"
#include "util/uuid.hpp"

namespace quil::meetings {
namespace {

// Each read selects the columns in the order its row conversion reads them.
constexpr std::string_view kSelectTargetDoc =
    "SELECT id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url, icon_emoji, last_updated_at, "
    "created_at, updated_at FROM byod_target_documents WHERE id = ?1";

constexpr std::string_view kListTargetDocs =
    "SELECT id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url, icon_emoji, last_updated_at, "
    "created_at, updated_at FROM byod_target_documents WHERE user_id = ?1 ORDER BY created_at DESC";

constexpr std::string_view kListSections =
    "SELECT id, target_doc_id, block_id, level, title, preview, semantic_category, position, created_at, "
    "parent_block_id FROM byod_doc_sections WHERE target_doc_id = ?1 ORDER BY position ASC";

constexpr std::string_view kListRules =
    "SELECT id, target_doc_id, source_type, dest_section_id, dest_doc_id, created_at FROM byod_mapping_rules "
    "WHERE target_doc_id = ?1 ORDER BY created_at ASC";

db::DbError conversion_error(std::string text) { return db::DbError{db::DbError::Kind::Sqlite, SQLITE_MISMATCH, std::move(text)}; }

db::Result<TargetDoc> row_to_target_doc(const db::Statement& stmt) {
  auto type_text = stmt.required_text(4);
  if (!type_text) return std::unexpected(type_text.error());
  auto type = notion_doc_type_from_str(*type_text);
  if (!type) return std::unexpected(conversion_error("invalid notion_doc_type: " + *type_text));
  TargetDoc d{.notion_doc_type = *type};
  auto read = db::read_row(stmt, d.id, d.user_id, d.workspace_id, d.notion_doc_id, db::skip_column, d.title, d.url,
                           d.icon_emoji, d.last_updated_at, d.created_at, d.updated_at);
  if (!read) return std::unexpected(read.error());
  return d;
}

db::Result<DocSection> row_to_section(const db::Statement& stmt) {
  DocSection s;
  auto read = db::read_row(stmt, s.id, s.target_doc_id, s.block_id, s.level, s.title, s.preview, s.semantic_category,
                           s.position, s.created_at, s.parent_block_id);
  if (!read) return std::unexpected(read.error());
  return s;
}

// Exactly one of the two destination columns names the destination.
db::Result<MappingDest> row_to_dest(const db::Statement& stmt) {
  db::RowReader r(stmt);
  std::optional<std::string> section_id = r.opt_text(3);
  std::optional<std::string> doc_id = r.opt_text(4);
  if (r.failed()) return std::unexpected(r.error());
  if (section_id && !doc_id) return MappingDest::section(std::move(*section_id));
  if (doc_id && !section_id) return MappingDest::database(std::move(*doc_id));
  return std::unexpected(conversion_error(
      section_id ? "invalid mapping rule destination: both dest_section_id and dest_doc_id are set"
                 : "invalid mapping rule destination: neither dest_section_id nor dest_doc_id is set"));
}

db::Result<MappingRule> row_to_rule(const db::Statement& stmt) {
  auto dest = row_to_dest(stmt);
  if (!dest) return std::unexpected(dest.error());
  MappingRule rule{.dest = std::move(*dest)};
  auto read = db::read_row(stmt, rule.id, rule.target_doc_id, rule.source_type, db::skip_column, db::skip_column,
                           rule.created_at);
  if (!read) return std::unexpected(read.error());
  return rule;
}

// Runs a query with one bound text argument and converts every row; the
// first row that fails to convert fails the whole call.
template <class Convert>
auto read_all(db::Connection& conn, std::string_view sql, std::string_view arg, Convert convert)
    -> db::Result<std::vector<typename decltype(convert(std::declval<const db::Statement&>()))::value_type>> {
  using Row = typename decltype(convert(std::declval<const db::Statement&>()))::value_type;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, arg);
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = convert(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace

std::string_view to_string(NotionDocType type) { return type == NotionDocType::Page ? "page" : "database"; }

std::optional<NotionDocType> notion_doc_type_from_str(std::string_view text) {
  if (text == "page") return NotionDocType::Page;
  if (text == "database") return NotionDocType::Database;
  return std::nullopt;
}

OrderedJson to_json(const TargetDoc& d) {
  OrderedJson out = QUIL_JSON_FIELDS(d, id, user_id, workspace_id, notion_doc_id);
  out["notion_doc_type"] = to_string(d.notion_doc_type);
  QUIL_JSON_ADD_FIELDS(out, d, title, url, icon_emoji, last_updated_at, created_at, updated_at);
  return out;
}

OrderedJson to_json(const DocSection& s) {
  return QUIL_JSON_FIELDS(s, id, target_doc_id, block_id, level, title, preview, semantic_category, position,
                          created_at);
}

OrderedJson to_json(const MappingDest& dest) {
  OrderedJson out = OrderedJson::object();
  if (dest.kind == MappingDest::Kind::Section) {
    out["kind"] = "section";
    out["dest_section_id"] = dest.id;
  } else {
    out["kind"] = "database";
    out["dest_doc_id"] = dest.id;
  }
  return out;
}

OrderedJson to_json(const MappingRule& r) {
  OrderedJson out = QUIL_JSON_FIELDS(r, id, target_doc_id, source_type);
  out["dest"] = to_json(r.dest);
  out["created_at"] = r.created_at;
  return out;
}

db::Result<std::string> insert_target_doc(db::Connection& conn, const NewTargetDoc& doc) {
  std::string id = util::new_uuid_v4();
  auto inserted = conn.execute(
      "INSERT INTO byod_target_documents (id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url, "
      "icon_emoji, last_updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, doc.user_id, doc.workspace_id, doc.notion_doc_id, to_string(doc.notion_doc_type), doc.title, doc.url,
      doc.icon_emoji, doc.last_updated_at);
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

db::Result<std::optional<TargetDoc>> get_target_doc(db::Connection& conn, std::string_view id) {
  auto docs = read_all(conn, kSelectTargetDoc, id, row_to_target_doc);
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::optional<TargetDoc>();
  return std::optional<TargetDoc>(std::move(docs->front()));
}

db::Result<std::vector<TargetDoc>> list_target_docs(db::Connection& conn, std::string_view user_id) {
  return read_all(conn, kListTargetDocs, user_id, row_to_target_doc);
}

db::Result<int64_t> delete_target_doc(db::Connection& conn, std::string_view id) {
  return conn.execute("DELETE FROM byod_target_documents WHERE id = ?1", id);
}

db::Result<std::string> insert_section(db::Connection& conn, const NewDocSection& s) {
  std::string id = util::new_uuid_v4();
  auto inserted = conn.execute(
      "INSERT INTO byod_doc_sections (id, target_doc_id, block_id, level, title, preview, semantic_category, "
      "position, parent_block_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, s.target_doc_id, s.block_id, s.level, s.title, s.preview, s.semantic_category, s.position, s.parent_block_id);
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

db::Result<std::string> upsert_rule(db::Connection& conn, std::string_view target_doc_id, std::string_view source_type,
                                const MappingDest& dest) {
  // RETURNING gives the stored row's id, so a replaced rule answers with the
  // id it keeps rather than the unused one made for this call.
  auto stmt = conn.prepare(
      "INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_section_id, dest_doc_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(target_doc_id, source_type) DO UPDATE SET "
      "dest_section_id = excluded.dest_section_id, dest_doc_id = excluded.dest_doc_id RETURNING id");
  if (!stmt) return std::unexpected(stmt.error());
  bool to_section = dest.kind == MappingDest::Kind::Section;
  std::optional<std::string> section_id = to_section ? std::optional(dest.id) : std::nullopt;
  std::optional<std::string> doc_id = to_section ? std::nullopt : std::optional(dest.id);
  stmt->bind_all(util::new_uuid_v4(), target_doc_id, source_type, section_id, doc_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(conversion_error("upsert_rule: the statement returned no row"));
  std::string id = stmt->column_text(0);
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  return id;
}

namespace sections {
db::Result<std::vector<DocSection>> list_by_target_doc(db::Connection& conn, std::string_view target_doc_id) {
  return read_all(conn, kListSections, target_doc_id, row_to_section);
}
db::Result<int64_t> delete_by_target_doc(db::Connection& conn, std::string_view target_doc_id) {
  return conn.execute("DELETE FROM byod_doc_sections WHERE target_doc_id = ?1", target_doc_id);
}
}  // namespace sections

namespace rules {
db::Result<std::vector<MappingRule>> list_by_target_doc(db::Connection& conn, std::string_view target_doc_id) {
  return read_all(conn, kListRules, target_doc_id, row_to_rule);
}
db::Result<int64_t> delete_by_target_doc(db::Connection& conn, std::string_view target_doc_id) {
  return conn.execute("DELETE FROM byod_mapping_rules WHERE target_doc_id = ?1", target_doc_id);
}
}  // namespace rules

}  // namespace quil::meetings
