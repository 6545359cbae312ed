#include "knowledge/chat.hpp"

#include "util/json_fields.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::knowledge {
namespace {

CommandError step_error(std::string_view what, const db::DbError& error) {
  return command_error(error).prefixed(fmt::format("{}: ", what));
}

// What the page passed, as stored: NULL without a list; "[]" should the
// list not turn into text.
std::optional<std::string> citations_text(const std::optional<nlohmann::json>& citations) {
  if (!citations) return std::nullopt;
  try {
    return citations->dump();
  } catch (const nlohmann::json::exception&) {
    return std::string("[]");
  }
}

std::optional<nlohmann::json> stored_citations(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_json(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

OrderedJson to_json(const ChatSessionMeta& s) {
  OrderedJson out;
  out["id"] = s.id;
  out["meetingId"] = or_null(s.meeting_id);
  out["title"] = or_null(s.title);
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

OrderedJson to_json(const StoredChatMessage& m) {
  OrderedJson out = QUIL_JSON_FIELDS(m, id, role, content);
  if (m.citations) out["citations"] = OrderedJson::parse(m.citations->dump());
  out["createdAt"] = m.created_at;
  return out;
}

std::expected<std::string, CommandError> create_chat_session(db::Connection& conn,
                                                            const std::optional<std::string>& meeting_id,
                                                            const std::optional<std::string>& title) {
  std::string id = util::new_uuid_v4();
  std::string now = util::now_rfc3339();
  auto done = conn.execute(
      "INSERT INTO chat_sessions (id, meeting_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", id,
      meeting_id, title, now);
  if (!done) return std::unexpected(step_error("chat_create_session", done.error()));
  return id;
}

std::expected<std::string, CommandError> save_chat_message(db::Connection& conn, std::string_view session_id,
                                                          std::string_view role, std::string_view content,
                                                          const std::optional<nlohmann::json>& citations) {
  std::string id = util::new_uuid_v4();
  std::string now = util::now_rfc3339();
  auto inserted = conn.execute(
      "INSERT INTO chat_messages (id, session_id, role, content, citations_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      id, session_id, role, content, citations_text(citations), now);
  if (!inserted) return std::unexpected(step_error("chat_save_message INSERT", inserted.error()));
  auto moved = conn.execute("UPDATE chat_sessions SET updated_at = ?1 WHERE id = ?2", now, session_id);
  if (!moved) return std::unexpected(step_error("chat_save_message UPDATE session", moved.error()));
  return id;
}

std::expected<std::vector<ChatSessionMeta>, CommandError> list_chat_sessions(
    db::Connection& conn, const std::optional<std::string>& meeting_id) {
  std::string_view tag = meeting_id ? " (mid)" : "";
  auto stmt = conn.prepare(meeting_id ? "SELECT id, meeting_id, title, created_at, updated_at FROM chat_sessions "
                                        "WHERE meeting_id = ?1 ORDER BY updated_at DESC"
                                      : "SELECT id, meeting_id, title, created_at, updated_at FROM chat_sessions "
                                        "WHERE meeting_id IS NULL ORDER BY updated_at DESC");
  if (!stmt) return std::unexpected(step_error(fmt::format("chat_list_sessions prepare{}", tag), stmt.error()));
  if (meeting_id) stmt->bind(1, *meeting_id);
  std::vector<ChatSessionMeta> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(step_error(fmt::format("chat_list_sessions query{}", tag), row.error()));
    if (!*row) break;
    ChatSessionMeta s;
    if (db::read_row(*stmt, s.id, s.meeting_id, s.title, s.created_at, s.updated_at)) out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<StoredChatMessage>, CommandError> get_chat_messages(db::Connection& conn,
                                                                            std::string_view session_id) {
  // rowid keeps saving order among messages stamped in the same instant.
  auto stmt = conn.prepare(
      "SELECT id, role, content, citations_json, created_at FROM chat_messages WHERE session_id = ?1 "
      "ORDER BY created_at ASC, rowid ASC");
  if (!stmt) return std::unexpected(step_error("chat_get_messages prepare", stmt.error()));
  stmt->bind(1, session_id);
  std::vector<StoredChatMessage> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(step_error("chat_get_messages query", row.error()));
    if (!*row) break;
    db::RowReader r(*stmt);
    StoredChatMessage m{.id = r.text(0), .role = r.text(1), .content = r.text(2)};
    std::optional<std::string> citations = r.opt_text(3);
    m.created_at = r.text(4);
    if (r.failed()) continue;
    m.citations = stored_citations(citations);
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<void, CommandError> delete_chat_session(db::Connection& conn, std::string_view session_id) {
  auto messages = conn.execute("DELETE FROM chat_messages WHERE session_id = ?1", session_id);
  if (!messages) return std::unexpected(step_error("chat_delete_session (messages)", messages.error()));
  auto session = conn.execute("DELETE FROM chat_sessions WHERE id = ?1", session_id);
  if (!session) return std::unexpected(step_error("chat_delete_session (session)", session.error()));
  return {};
}

}  // namespace quil::knowledge
