#include "meetings/meeting_tags.hpp"

#include "util/uuid.hpp"

namespace quil::meetings {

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

db::Result<void> add_auto_tag(db::Connection& conn, std::string_view meeting_id, const std::string& name,
                              const std::string& now) {
  auto add_tag = conn.prepare("INSERT OR IGNORE INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)");
  auto link = conn.prepare(
      "INSERT OR IGNORE INTO meeting_tags (meeting_id, tag_id, source, created_at) "
      "SELECT ?1, id, 'auto', ?3 FROM tags WHERE name = ?2");
  db::Result<void> done = add_tag ? add_tag->bind_all(util::new_uuid_v4(), name, now).run()
                                  : db::Result<void>(std::unexpected(add_tag.error()));
  if (done) {
    done = link ? link->bind_all(meeting_id, name, now).run() : db::Result<void>(std::unexpected(link.error()));
  }
  return done;
}

}  // namespace quil::meetings

namespace quil::meetings {

db::Result<std::vector<std::string>> tag_names_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare(
      "SELECT t.name FROM meeting_tags mt JOIN tags t ON t.id = mt.tag_id WHERE mt.meeting_id = ?1 "
      "ORDER BY mt.created_at ASC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back(stmt->column_text(0));
  }
  return names;
}

}  // namespace quil::meetings
