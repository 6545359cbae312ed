#include "meetings/notes_store.hpp"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "db/protected_text.hpp"
#include "meetings/notes_rows.hpp"
#include "meetings/record_events.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::meetings {
namespace {

using db::ProtectedColumn;

std::shared_ptr<spdlog::logger> notes_store_log() { return util::logger("quil::db"); }

struct SerializedNotesRecord {
  std::string raw_json;
  std::string decisions;
  std::string action_items;
  std::string key_numbers;
  std::string suggestions;
  std::string entities;
  std::string open_topics;
};

std::expected<void, std::string> dump_notes_part(std::string& out, const OrderedJson& value, std::string_view what) {
  try {
    out = compact_json(value);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize {}: {}", what, e.what()));
  }
}

std::expected<SerializedNotesRecord, std::string> serialize_notes_record(const MeetingNotes& notes) {
  SerializedNotesRecord s;
  const std::pair<std::string*, std::pair<OrderedJson, std::string_view>> outputs[] = {
      {&s.raw_json, {to_json(notes), "notes"}},
      {&s.decisions, {to_json(notes.decisions), "decisions"}},
      {&s.action_items, {to_json(notes.action_items), "action_items"}},
      {&s.key_numbers, {to_json(notes.key_numbers), "key_numbers"}},
      {&s.suggestions, {to_json(notes.suggestions), "suggestions"}},
      {&s.entities, {to_json(notes.entities), "entities"}},
      {&s.open_topics, {to_json(notes.open_topics), "open_topics"}},
  };
  for (const auto& [out, value] : outputs) {
    if (auto dumped = dump_notes_part(*out, value.first, value.second); !dumped) return std::unexpected(dumped.error());
  }
  return s;
}

// Every column of a notes row that holds the notes' text, in the order the
// upsert binds them.
db::ProtectedFields whole_notes_fields(db::Connection& conn) {
  return db::ProtectedFields(conn, {ProtectedColumn::NotesSummary, ProtectedColumn::NotesDecisions,
                                    ProtectedColumn::NotesActionItems, ProtectedColumn::NotesKeyNumbers,
                                    ProtectedColumn::NotesSuggestions, ProtectedColumn::NotesEntities,
                                    ProtectedColumn::NotesOpenTopics, ProtectedColumn::NotesRawJson});
}

// Writes the record's row; true when its summary went in encrypted.
std::expected<bool, std::string> write_notes_record(db::Connection& conn, std::string_view meeting_id,
                                                    const MeetingNotes& notes, std::string_view model,
                                                    const SerializedNotesRecord& s) {
  const db::ProtectedFields fields = whole_notes_fields(conn);
  if (auto upserted = upsert_notes_row(conn, fields, meeting_id, model,
                                       {notes.summary, s.decisions, s.action_items, s.key_numbers, s.suggestions,
                                        s.entities, s.open_topics, s.raw_json});
      !upserted) {
    return std::unexpected("Failed to upsert notes: " + upserted.error().message());
  }
  return fields[0].encrypts();
}

void announce_notes_record(db::Connection& conn, std::string_view meeting_id, const MeetingNotes& notes,
                           std::string_view model, NotesOrigin origin, nlohmann::json stamps, bool encrypted) {
  MeetingView view = read_meeting_view(conn, meeting_id);
  view.notes = notes;
  RecordEvent event{.change = RecordChange::NotesStored, .meeting_id = std::string(meeting_id), .view = view,
                    .conn = conn};
  event.origin = origin;
  event.model = std::string(model);
  event.fields_updated_at = std::move(stamps);
  event.summary_encrypted = encrypted;
  record_events().publish(event);
}

// ---- merging a pulled row ----

std::optional<std::string> pulled_text(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A list member as column text: a string (the list's JSON text) as itself,
// null or absent as nothing, any other value as its compact JSON text.
std::optional<std::string> pulled_list_text(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return compact_json(*it);
}

std::map<std::string, std::string> pulled_stamps(const nlohmann::json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [name, time] : value.items()) {
    if (time.is_string()) out[name] = time.get<std::string>();
  }
  return out;
}

std::string step_error(std::string_view step, const db::DbError& e) { return fmt::format("{}: {}", step, e.message()); }

struct MergedNoteField {
  std::string_view name;
  ProtectedColumn column;
};
constexpr std::array<MergedNoteField, 4> kMergedNoteFields{{{"summary", ProtectedColumn::NotesSummary},
                                                            {"decisions", ProtectedColumn::NotesDecisions},
                                                            {"action_items", ProtectedColumn::NotesActionItems},
                                                            {"open_topics", ProtectedColumn::NotesOpenTopics}}};

std::expected<bool, std::string> insert_pulled_notes(db::Connection& conn, std::string_view meeting_id,
                                                     const nlohmann::json& row) {
  const db::ProtectedFields protect(
      conn, {ProtectedColumn::NotesSummary, ProtectedColumn::NotesDecisions, ProtectedColumn::NotesActionItems,
             ProtectedColumn::NotesKeyNumbers, ProtectedColumn::NotesSuggestions, ProtectedColumn::NotesEntities,
             ProtectedColumn::NotesOpenTopics});
  auto insert = conn.prepare(fmt::format(
      "INSERT INTO notes (id, meeting_id, model, fields_updated_at, updated_at, {}) VALUES (?1, ?2, ?3, ?4, ?5, {})",
      protect.columns(), protect.placeholders(6)));
  if (!insert) return std::unexpected(step_error("apply_note insert", insert.error()));
  std::optional<std::string> stamps;
  if (auto it = row.find("fields_updated_at"); it != row.end() && !it->is_null()) stamps = compact_json(*it);
  insert->bind_all(util::new_uuid_v4(), meeting_id, pulled_text(row, "model"), stamps, pulled_text(row, "updated_at"));
  const auto summary = pulled_text(row, "summary");
  const auto decisions = pulled_list_text(row, "decisions");
  const auto actions = pulled_list_text(row, "action_items");
  const auto numbers = pulled_list_text(row, "key_numbers");
  const auto suggestions = pulled_list_text(row, "suggestions");
  const auto entities = pulled_list_text(row, "entities");
  const auto topics = pulled_list_text(row, "open_topics");
  auto done = protect.bind(*insert, 6, {summary, decisions, actions, numbers, suggestions, entities, topics});
  if (done) done = insert->run();
  if (!done) return std::unexpected(step_error("apply_note insert", done.error()));
  return true;
}

}  // namespace

std::expected<void, std::string> store_notes(db::Connection& conn, std::string_view meeting_id,
                                             const MeetingNotes& notes, std::string_view model) {
  auto serialized = serialize_notes_record(notes);
  if (!serialized) return std::unexpected(serialized.error());
  auto encrypted = write_notes_record(conn, meeting_id, notes, model, *serialized);
  if (!encrypted) return std::unexpected(encrypted.error());
  const std::string now = util::now_rfc3339();
  OrderedJson stamps = OrderedJson::object();
  for (std::string_view field : {"action_items", "decisions", "open_topics", "summary"}) stamps[field] = now;
  if (auto stamped = stamp_notes_row(conn, meeting_id, now, compact_json(stamps)); !stamped) {
    notes_store_log()->warn("device sync: notes timestamp stamp failed: {}", stamped.error().message());
  }
  announce_notes_record(conn, meeting_id, notes, model, NotesOrigin::Generated, nlohmann::json(stamps), *encrypted);
  return {};
}

std::expected<void, std::string> store_synced_notes(db::Connection& conn, std::string_view meeting_id,
                                                    const nlohmann::json& fields, std::string_view model) {
  // The stored record keeps what sync does not carry (title, tags,
  // discussions...); the synced fields replace theirs.
  nlohmann::json merged = nlohmann::json::object();
  if (auto stored = load_notes(conn, meeting_id)) merged = nlohmann::json(to_json(*stored));
  if (!merged.contains("summary")) merged["summary"] = "";
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      if (!value.is_null()) merged[name] = value;
    }
  }
  auto notes = read_meeting_notes(compact_json(merged));
  if (!notes) return std::unexpected("Failed to read synced notes: " + notes.error().message());
  auto serialized = serialize_notes_record(*notes);
  if (!serialized) return std::unexpected(serialized.error());
  auto encrypted = write_notes_record(conn, meeting_id, *notes, model, *serialized);
  if (!encrypted) return std::unexpected(encrypted.error());
  announce_notes_record(conn, meeting_id, *notes, model, NotesOrigin::Synced, read_notes_field_stamps(conn, meeting_id),
                        *encrypted);
  return {};
}

std::expected<bool, std::string> merge_pulled_notes(db::Connection& conn, std::string_view meeting_id,
                                                    const nlohmann::json& row) {
  const auto fields_it = row.find("fields_updated_at");
  const std::map<std::string, std::string> incoming =
      fields_it == row.end() ? std::map<std::string, std::string>{} : pulled_stamps(*fields_it);

  auto stmt = conn.prepare("SELECT fields_updated_at FROM notes WHERE meeting_id = ?1");
  if (!stmt) return std::unexpected(step_error("apply_note lookup", stmt.error()));
  stmt->bind(1, meeting_id);
  auto found = stmt->step();
  if (!found) return std::unexpected(step_error("apply_note lookup", found.error()));
  if (!*found) {
    stmt->reset();
    return insert_pulled_notes(conn, meeting_id, row);
  }

  std::map<std::string, std::string> local;
  if (!stmt->is_null(0)) {
    if (auto parsed = util::parse_json(stmt->column_text(0))) local = pulled_stamps(*parsed);
  }
  stmt->reset();  // no read left open under the writes
  bool wrote = false;
  for (const MergedNoteField& field : kMergedNoteFields) {
    auto in = incoming.find(std::string(field.name));
    if (in == incoming.end()) continue;
    auto mine = local.find(std::string(field.name));
    // Newer means greater byte by byte; equal is not newer.
    if (mine != local.end() && !(in->second > mine->second)) continue;
    const db::ProtectedFields protect(conn, {field.column});
    auto update = conn.prepare(fmt::format("UPDATE notes SET {} WHERE meeting_id = ?1", protect.assignments(2)));
    if (!update) return std::unexpected(fmt::format("apply_note field {}: {}", field.name, update.error().message()));
    update->bind(1, meeting_id);
    const auto value = field.name == "summary" ? pulled_text(row, "summary") : pulled_list_text(row, field.name);
    auto done = protect.bind(*update, 2, {value});
    if (done) done = update->run();
    if (!done) return std::unexpected(fmt::format("apply_note field {}: {}", field.name, done.error().message()));
    wrote = true;
  }
  if (!wrote) return false;
  for (const auto& [name, time] : incoming) {
    auto mine = local.find(name);
    if (mine == local.end() || time > mine->second) local[name] = time;
  }
  nlohmann::json merged = nlohmann::json::object();
  for (const auto& [name, time] : local) merged[name] = time;
  auto stamped = conn.execute("UPDATE notes SET fields_updated_at = ?2, updated_at = ?3 WHERE meeting_id = ?1",
                              meeting_id, compact_json(merged), pulled_text(row, "updated_at"));
  if (!stamped) return std::unexpected(step_error("apply_note ts merge", stamped.error()));
  return true;
}

}  // namespace quil::meetings
