#include "meetings/meeting_tags.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::meetings {
namespace {

auto tags_log() { return util::logger("quil::tags"); }

// Every first-column text of the rows; unreadable rows are left out.
db::Result<std::vector<std::string>> tag_texts(db::Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    if (auto text = stmt.required_text(0)) out.push_back(std::move(*text));
  }
}

template <class... Args>
db::Result<void> run_tag_sql(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto done = conn.execute(sql, args...);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

OrderedJson to_json(const Tag& tag) {
  return QUIL_JSON_FIELDS(tag, id, name, created_at);
}

OrderedJson to_json(const MeetingTag& link) {
  return QUIL_JSON_FIELDS(link, meeting_id, tag_id, source, created_at, name);
}

std::vector<std::string> tag_names_oldest_first(db::Connection& conn) {
  std::vector<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM tags ORDER BY created_at ASC");
  if (!stmt) return names;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto name = stmt->required_text(0)) names.push_back(std::move(*name));
  }
  return names;
}

db::Result<std::vector<Tag>> list_tags(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id, name, created_at FROM tags ORDER BY created_at ASC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Tag> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    Tag tag;
    if (db::read_row(*stmt, tag.id, tag.name, tag.created_at)) out.push_back(std::move(tag));
  }
}

db::Result<Tag> insert_tag(db::Connection& conn, std::string_view name) {
  Tag tag{util::new_uuid_v4(), std::string(name), util::now_rfc3339()};
  auto stmt = conn.prepare("INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto done = stmt->bind_all(tag.id, tag.name, tag.created_at).run(); !done) return std::unexpected(done.error());
  return tag;
}

db::Result<void> delete_tag(db::Connection& conn, std::string_view tag_id) {
  if (auto done = run_tag_sql(conn, "DELETE FROM meeting_tags WHERE tag_id = ?1", tag_id); !done) return done;
  return run_tag_sql(conn, "DELETE FROM tags WHERE id = ?1", tag_id);
}

std::expected<void, std::string> seed_default_tags(db::Connection& conn) {
  int64_t count = 0;
  if (auto stmt = conn.prepare("SELECT count(*) FROM tags")) {
    if (auto row = stmt->step(); row && *row) count = stmt->column_int(0);
  }
  if (count > 0) return {};
  const std::string now = util::now_rfc3339();
  auto stmt = conn.prepare("INSERT OR IGNORE INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected("seed tags failed: " + stmt.error().message());
  int position = 0;
  for (std::string_view name : kDefaultTagNames) {
    stmt->reset();
    auto done = stmt->bind_all(fmt::format("seed-tag-{}", position++), name, now).run();
    if (!done) return std::unexpected("seed tags failed: " + done.error().message());
  }
  return {};
}

db::Result<std::vector<MeetingTag>> get_tags_for_meeting_conn(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare(
      "SELECT mt.meeting_id, mt.tag_id, mt.source, mt.created_at, t.name FROM meeting_tags mt "
      "JOIN tags t ON t.id = mt.tag_id WHERE mt.meeting_id = ?1 ORDER BY mt.created_at ASC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<MeetingTag> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      if (out.empty()) return std::unexpected(row.error());
      return out;
    }
    if (!*row) return out;
    MeetingTag link;
    if (db::read_row(*stmt, link.meeting_id, link.tag_id, link.source, link.created_at, link.name)) {
      out.push_back(std::move(link));
    }
  }
}

db::Result<void> replace_user_tags_for_meeting(db::Connection& conn, std::string_view meeting_id,
                                               const std::vector<std::string>& tag_ids) {
  const std::string now = util::now_rfc3339();
  if (auto done = run_tag_sql(conn, "DELETE FROM meeting_tags WHERE meeting_id = ?1 AND source = 'user'", meeting_id);
      !done) {
    return done;
  }
  auto link = conn.prepare(
      "INSERT OR IGNORE INTO meeting_tags (meeting_id, tag_id, source, created_at) VALUES (?1, ?2, 'user', ?3)");
  if (!link) return std::unexpected(link.error());
  for (const auto& tag_id : tag_ids) {
    link->reset();
    if (auto done = link->bind_all(meeting_id, tag_id, now).run(); !done) return done;
  }
  return {};
}

db::Result<void> remove_meeting_tag(db::Connection& conn, std::string_view meeting_id, std::string_view tag_id) {
  return run_tag_sql(conn, "DELETE FROM meeting_tags WHERE meeting_id = ?1 AND tag_id = ?2", meeting_id, tag_id);
}

db::Result<std::vector<std::string>> get_meeting_ids_by_tag(db::Connection& conn, std::string_view tag_name) {
  auto stmt = conn.prepare(
      "SELECT mt.meeting_id FROM meeting_tags mt JOIN tags t ON t.id = mt.tag_id WHERE t.name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, tag_name);
  return tag_texts(*stmt);
}

db::Result<std::vector<std::string>> get_meeting_ids_by_tag_id(db::Connection& conn, std::string_view tag_id) {
  auto stmt = conn.prepare("SELECT DISTINCT meeting_id FROM meeting_tags WHERE tag_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, tag_id);
  return tag_texts(*stmt);
}

void apply_auto_tags_from_notes(db::Connection& conn, std::string_view meeting_id,
                                const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  auto stmt = conn.prepare("SELECT name FROM tags ORDER BY created_at ASC");
  if (!stmt) return;
  auto names = tag_texts(*stmt);
  if (!names) return;
  const std::set<std::string, std::less<>> existing(names->begin(), names->end());
  std::vector<std::string> kept;
  for (const auto& raw : candidates) {
    std::string_view name = util::trim_white_space(raw);
    if (existing.contains(name)) kept.emplace_back(name);
    if (kept.size() == 2) break;
  }
  if (kept.empty()) return;
  const std::string now = util::now_rfc3339();
  auto find = conn.prepare("SELECT id FROM tags WHERE name = ?1 LIMIT 1");
  auto link = conn.prepare(
      "INSERT OR IGNORE INTO meeting_tags (meeting_id, tag_id, source, created_at) VALUES (?1, ?2, 'auto', ?3)");
  for (const auto& name : kept) {
    if (!find) break;
    find->reset();
    auto row = find->bind(1, name).step();
    if (!row || !*row) continue;
    auto tag_id = find->required_text(0);
    find->reset();  // no read left open under the insert
    if (!tag_id) continue;
    db::Result<void> done = link ? (link->reset(), link->bind_all(meeting_id, *tag_id, now).run())
                                 : db::Result<void>(std::unexpected(link.error()));
    if (!done) tags_log()->warn("[tags] apply_auto_tags_from_notes insert failed: {}", done.error().message());
  }
  tags_log()->info("[tags] applied from notes for {}: {}", meeting_id, fmt::join(kept, ", "));
}

}  // namespace quil::meetings

namespace quil::meetings {

db::Result<std::vector<std::string>> tag_names_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare_cached(
      "SELECT t.name FROM meeting_tags mt JOIN tags t ON t.id = mt.tag_id WHERE mt.meeting_id = ?1 "
      "ORDER BY mt.created_at ASC");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, meeting_id);
  std::vector<std::string> names;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back((*stmt)->column_text(0));
  }
  return names;
}

}  // namespace quil::meetings
