#include "sync/apply.hpp"

#include <array>
#include <initializer_list>

#include "db/protected_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quil::sync {
namespace {

using db::ProtectedColumn;

// Newer means greater byte by byte; equal is not newer.
bool newer(std::string_view incoming, std::string_view local) { return incoming > local; }

std::optional<std::string> str(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string time_of(const nlohmann::json& row) { return str(row, "updated_at").value_or(""); }

std::optional<double> number(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// An integer that fits 64 bits; a fraction or anything else is nothing.
std::optional<int64_t> whole_number(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

bool is_edited(const nlohmann::json& row) {
  auto it = row.find("is_edited");
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

std::string err(std::string_view step, const db::DbError& e) { return fmt::format("{}: {}", step, e.message()); }

bool meeting_exists(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare_cached("SELECT 1 FROM meetings WHERE id = ?1");
  if (!stmt) return false;
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  const bool found = row && *row;
  (*stmt)->reset();
  return found;
}

std::expected<bool, std::string> apply_meeting(db::Connection& conn, const nlohmann::json& row,
                                               PageOutcome& outcome) {
  auto key = str(row, "id");
  if (!key) return false;
  const std::string incoming_time = time_of(row);
  const std::string incoming_status = str(row, "status").value_or("");

  auto stmt = conn.prepare("SELECT updated_at, status, deleted_at FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(err("apply_meeting lookup", stmt.error()));
  stmt->bind(1, *key);
  auto found = stmt->step();
  if (!found) return std::unexpected(err("apply_meeting lookup", found.error()));

  // Deleted for good elsewhere: the tombstone never becomes a local row.
  if (incoming_status == "deleted") {
    if (!*found) return false;
    outcome.deleted_for_good.push_back(*key);
    return true;
  }

  if (!*found) {
    if (auto user = str(row, "user_id")) {
      auto made = conn.execute("INSERT OR IGNORE INTO users (id, email) VALUES (?1, '')", *user);
      if (!made) return std::unexpected(err("apply_meeting insert", made.error()));
    }
    const std::optional<int64_t> duration = whole_number(row, "duration_sec");
    auto inserted = conn.execute(
        "INSERT INTO meetings (id, user_id, title, date, duration_sec, status, participants, device_id, updated_at, "
        "deleted_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, COALESCE(?11, CURRENT_TIMESTAMP))",
        *key, str(row, "user_id"), str(row, "title"), str(row, "date"), duration,
        str(row, "status").value_or("recording"), str(row, "participants"), str(row, "device_id"), incoming_time,
        str(row, "deleted_at"), str(row, "created_at"));
    if (!inserted) return std::unexpected(err("apply_meeting insert", inserted.error()));
    return true;
  }

  const std::string local_time = stmt->column_text(0);
  const std::string local_status = stmt->column_text(1);
  stmt->reset();  // no read left open under the writes
  const std::string chosen =
      status_rank(incoming_status) < status_rank(local_status) ? local_status : incoming_status;
  if (newer(incoming_time, local_time)) {
    // deleted_at carries the trash mark both ways: set moves to the trash,
    // null (or absent from a row that predates it) takes it out again.
    auto updated = conn.execute(
        "UPDATE meetings SET title = ?2, participants = ?3, device_id = ?4, status = ?5, updated_at = ?6, "
        "deleted_at = ?7, date = COALESCE(?8, date), duration_sec = COALESCE(?9, duration_sec) WHERE id = ?1",
        *key, str(row, "title"), str(row, "participants"), str(row, "device_id"), chosen, incoming_time,
        str(row, "deleted_at"), str(row, "date"), whole_number(row, "duration_sec"));
    if (!updated) return std::unexpected(err("apply_meeting update", updated.error()));
    return true;
  }
  auto bumped = conn.execute("UPDATE meetings SET status = ?2 WHERE id = ?1", *key, chosen);
  if (!bumped) return std::unexpected(err("apply_meeting status bump", bumped.error()));
  return true;
}

std::expected<bool, std::string> apply_segment(db::Connection& conn, const nlohmann::json& row) {
  auto key = str(row, "sync_id");
  if (!key) return false;
  const std::string incoming_time = time_of(row);
  if (auto it = row.find("deleted_at"); it != row.end() && !it->is_null()) {
    auto removed = conn.execute("DELETE FROM segments WHERE sync_id = ?1", *key);
    if (!removed) return std::unexpected(err("apply_segment delete", removed.error()));
    return *removed > 0;
  }
  auto stmt = conn.prepare_cached("SELECT updated_at FROM segments WHERE sync_id = ?1");
  if (!stmt) return std::unexpected(err("apply_segment lookup", stmt.error()));
  (*stmt)->bind(1, *key);
  auto found = (*stmt)->step();
  if (!found) {
    (*stmt)->reset();
    return std::unexpected(err("apply_segment lookup", found.error()));
  }
  const bool exists = *found;
  const std::string local_time = exists ? (*stmt)->column_text(0) : "";
  (*stmt)->reset();

  const db::ProtectedFields protect(conn, {ProtectedColumn::SegmentText, ProtectedColumn::SegmentSpeaker});
  const auto text = str(row, "text");
  const auto speaker = str(row, "speaker");
  if (exists) {
    if (!newer(incoming_time, local_time)) return false;
    auto update = conn.prepare_cached(
        fmt::format("UPDATE segments SET is_edited = ?2, updated_at = ?3, {} WHERE sync_id = ?1", protect.assignments(4)));
    if (!update) return std::unexpected(err("apply_segment update", update.error()));
    (*update)->bind_all(*key, is_edited(row) ? 1 : 0, incoming_time);
    auto done = protect.bind(**update, 4, {text, speaker});
    if (done) done = (*update)->run();
    if (!done) {
      (*update)->reset();
      return std::unexpected(err("apply_segment update", done.error()));
    }
    return true;
  }
  const auto meeting = str(row, "meeting_id");
  if (!meeting || !meeting_exists(conn, *meeting)) {
    util::logger("quil::sync")->debug("device sync: segment {} skipped, its meeting is not on this device", *key);
    return false;
  }
  auto insert = conn.prepare_cached(fmt::format(
      "INSERT INTO segments (meeting_id, start_sec, end_sec, sync_id, updated_at, is_edited, {}) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, {})",
      protect.columns(), protect.placeholders(7)));
  if (!insert) return std::unexpected(err("apply_segment insert", insert.error()));
  (*insert)->bind_all(*meeting, number(row, "start_sec"), number(row, "end_sec"), *key, incoming_time,
                      is_edited(row) ? 1 : 0);
  auto done = protect.bind(**insert, 7, {text, speaker});
  if (done) done = (*insert)->run();
  if (!done) {
    (*insert)->reset();
    return std::unexpected(err("apply_segment insert", done.error()));
  }
  return true;
}

struct NoteField {
  std::string_view name;
  ProtectedColumn column;
};
constexpr std::array<NoteField, 4> kTrackedNoteFields{{{"summary", ProtectedColumn::NotesSummary},
                                                       {"decisions", ProtectedColumn::NotesDecisions},
                                                       {"action_items", ProtectedColumn::NotesActionItems},
                                                       {"open_topics", ProtectedColumn::NotesOpenTopics}}};

std::expected<bool, std::string> apply_note(db::Connection& conn, const nlohmann::json& row) {
  auto key = str(row, "meeting_id");
  if (!key) return false;
  const auto fields_it = row.find("fields_updated_at");
  const std::map<std::string, std::string> incoming =
      fields_it == row.end() ? std::map<std::string, std::string>{} : parse_ts_map(*fields_it);

  auto stmt = conn.prepare("SELECT fields_updated_at FROM notes WHERE meeting_id = ?1");
  if (!stmt) return std::unexpected(err("apply_note lookup", stmt.error()));
  stmt->bind(1, *key);
  auto found = stmt->step();
  if (!found) return std::unexpected(err("apply_note lookup", found.error()));

  if (!*found) {
    if (!meeting_exists(conn, *key)) {
      util::logger("quil::sync")->debug("device sync: notes of {} skipped, the meeting is not on this device", *key);
      return false;
    }
    const db::ProtectedFields protect(
        conn, {ProtectedColumn::NotesSummary, ProtectedColumn::NotesDecisions, ProtectedColumn::NotesActionItems,
               ProtectedColumn::NotesKeyNumbers, ProtectedColumn::NotesSuggestions, ProtectedColumn::NotesEntities,
               ProtectedColumn::NotesOpenTopics});
    auto insert = conn.prepare(fmt::format(
        "INSERT INTO notes (id, meeting_id, model, fields_updated_at, updated_at, {}) VALUES (?1, ?2, ?3, ?4, ?5, {})",
        protect.columns(), protect.placeholders(6)));
    if (!insert) return std::unexpected(err("apply_note insert", insert.error()));
    std::optional<std::string> stamps;
    if (fields_it != row.end() && !fields_it->is_null()) stamps = compact_json(*fields_it);
    insert->bind_all(util::new_uuid_v4(), *key, str(row, "model"), stamps, str(row, "updated_at"));
    const auto summary = str(row, "summary");
    const auto decisions = json_text(row, "decisions");
    const auto actions = json_text(row, "action_items");
    const auto numbers = json_text(row, "key_numbers");
    const auto suggestions = json_text(row, "suggestions");
    const auto entities = json_text(row, "entities");
    const auto topics = json_text(row, "open_topics");
    auto done = protect.bind(*insert, 6, {summary, decisions, actions, numbers, suggestions, entities, topics});
    if (done) done = insert->run();
    if (!done) return std::unexpected(err("apply_note insert", done.error()));
    return true;
  }

  std::map<std::string, std::string> local;
  if (!stmt->is_null(0)) {
    if (auto parsed = util::parse_json(stmt->column_text(0))) local = parse_ts_map(*parsed);
  }
  stmt->reset();  // no read left open under the writes
  bool wrote = false;
  for (const NoteField& field : kTrackedNoteFields) {
    auto in = incoming.find(std::string(field.name));
    if (in == incoming.end()) continue;
    auto mine = local.find(std::string(field.name));
    if (mine != local.end() && !newer(in->second, mine->second)) continue;
    const db::ProtectedFields protect(conn, {field.column});
    auto update =
        conn.prepare(fmt::format("UPDATE notes SET {} WHERE meeting_id = ?1", protect.assignments(2)));
    if (!update) return std::unexpected(fmt::format("apply_note field {}: {}", field.name, update.error().message()));
    update->bind(1, *key);
    const auto value = field.name == "summary" ? str(row, "summary") : json_text(row, field.name);
    auto done = protect.bind(*update, 2, {value});
    if (done) done = update->run();
    if (!done) return std::unexpected(fmt::format("apply_note field {}: {}", field.name, done.error().message()));
    wrote = true;
  }
  if (!wrote) return false;
  for (const auto& [name, time] : incoming) {
    auto mine = local.find(name);
    if (mine == local.end() || newer(time, mine->second)) local[name] = time;
  }
  nlohmann::json merged = nlohmann::json::object();
  for (const auto& [name, time] : local) merged[name] = time;
  auto stamped = conn.execute("UPDATE notes SET fields_updated_at = ?2, updated_at = ?3 WHERE meeting_id = ?1", *key,
                              compact_json(merged), str(row, "updated_at"));
  if (!stamped) return std::unexpected(err("apply_note ts merge", stamped.error()));
  return true;
}

}  // namespace

int status_rank(std::string_view status) {
  if (status == "recording") return 1;
  if (status == "processing") return 2;
  if (status == "ready") return 3;
  if (status == "done") return 4;
  if (status == "deleted") return 5;
  return 0;
}

std::map<std::string, std::string> parse_ts_map(const nlohmann::json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [name, time] : value.items()) {
    if (time.is_string()) out[name] = time.get<std::string>();
  }
  return out;
}

std::optional<std::string> json_text(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return compact_json(*it);
}

std::string_view key_member(std::string_view table) {
  if (table == "notes") return "meeting_id";
  if (table == "segments") return "sync_id";
  return "id";
}

std::expected<bool, std::string> apply_row(db::Connection& conn, std::string_view table, const nlohmann::json& row,
                                           std::string_view user_id, PageOutcome& outcome) {
  if (!row.is_object()) return false;
  // The backend scopes rows by the bearer, but a row naming anyone else is
  // never taken, whatever the server sent.
  if (str(row, "user_id") != std::optional<std::string>(user_id)) {
    util::logger("quil::sync")->warn("device sync: a pulled {} row of another user was ignored", table);
    return false;
  }
  if (table == "meetings") return apply_meeting(conn, row, outcome);
  if (table == "segments") return apply_segment(conn, row);
  if (table == "notes") return apply_note(conn, row);
  util::logger("quil::sync")->debug("apply_row: unhandled table {}", table);
  return false;
}

Watermark get_pull(db::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT last_ts, last_row_id FROM device_sync_watermark WHERE table_name = ?1 AND device_id = '*'");
  if (!stmt) return {};
  stmt->bind(1, table);
  auto row = stmt->step();
  if (!row || !*row) return {};
  return Watermark{stmt->column_text(0), stmt->column_text(1)};
}

std::expected<void, std::string> set_pull(db::Connection& conn, std::string_view table, const Watermark& mark) {
  auto stored = conn.execute(
      "INSERT INTO device_sync_watermark (table_name, device_id, last_ts, last_row_id) VALUES (?1, '*', ?2, ?3) "
      "ON CONFLICT(table_name, device_id) DO UPDATE SET last_ts = excluded.last_ts, last_row_id = excluded.last_row_id",
      table, mark.updated_at, mark.key);
  if (!stored) return std::unexpected("watermark: set failed: " + stored.error().message());
  return {};
}

}  // namespace quil::sync
