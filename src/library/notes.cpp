#include "library/notes.hpp"

#include "action_items/carry_over.hpp"
#include "db/change_journal.hpp"
#include "db/protected_text.hpp"
#include "knowledge/entity_mentions.hpp"
#include "meetings/meeting_fields.hpp"
#include "meetings/notes_rows.hpp"
#include "rag/minutes_index.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::library {
namespace {

using namespace db;

std::shared_ptr<spdlog::logger> notes_log() { return util::logger("quil::db"); }

struct SerializedNotes {
  std::string raw_json;
  std::string decisions;
  std::string action_items;
  std::string key_numbers;
  std::string suggestions;
  std::string entities;
  std::string open_topics;
};

std::expected<void, std::string> dump_into(std::string& out, const OrderedJson& value, std::string_view what) {
  try {
    out = compact_json(value);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize {}: {}", what, e.what()));
  }
}

std::expected<SerializedNotes, std::string> serialize(const meetings::MeetingNotes& notes) {
  SerializedNotes s;
  const std::pair<std::string*, std::pair<OrderedJson, std::string_view>> outputs[] = {
      {&s.raw_json, {meetings::to_json(notes), "notes"}},
      {&s.decisions, {meetings::to_json(notes.decisions), "decisions"}},
      {&s.action_items, {meetings::to_json(notes.action_items), "action_items"}},
      {&s.key_numbers, {meetings::to_json(notes.key_numbers), "key_numbers"}},
      {&s.suggestions, {meetings::to_json(notes.suggestions), "suggestions"}},
      {&s.entities, {meetings::to_json(notes.entities), "entities"}},
      {&s.open_topics, {meetings::to_json(notes.open_topics), "open_topics"}},
  };
  for (const auto& [out, value] : outputs) {
    if (auto dumped = dump_into(*out, value.first, value.second); !dumped) return std::unexpected(dumped.error());
  }
  return s;
}

// Every column of a notes row that holds the notes' text, in the order the
// upsert binds them.
ProtectedFields stored_notes_fields(Connection& conn) {
  return ProtectedFields(conn, {ProtectedColumn::NotesSummary, ProtectedColumn::NotesDecisions,
                                ProtectedColumn::NotesActionItems, ProtectedColumn::NotesKeyNumbers,
                                ProtectedColumn::NotesSuggestions, ProtectedColumn::NotesEntities,
                                ProtectedColumn::NotesOpenTopics, ProtectedColumn::NotesRawJson});
}

// The four fields a full store stamps, in this order, all at one time.
OrderedJson full_store_stamps(const std::string& now) {
  OrderedJson stamps = OrderedJson::object();
  for (std::string_view field : {"action_items", "decisions", "open_topics", "summary"}) stamps[field] = now;
  return stamps;
}

void stamp_notes_row(Connection& conn, std::string_view meeting_id, const std::string& now, const OrderedJson& stamps) {
  auto stamped = meetings::stamp_notes_row(conn, meeting_id, now, compact_json(stamps));
  if (!stamped) notes_log()->warn("device sync: notes timestamp stamp failed: {}", stamped.error().message());
}

void enqueue_inserted_notes(Connection& conn, std::string_view meeting_id, std::string_view model,
                            const meetings::MeetingNotes& notes, const OrderedJson& stamps) {
  nlohmann::json change = {
      {"model", model},
      {"summary", notes.summary},
      {"decisions", meetings::to_json_value(notes.decisions)},
      {"action_items", meetings::to_json_value(notes.action_items)},
      {"key_numbers", meetings::to_json_value(notes.key_numbers)},
      {"suggestions", notes.suggestions},
      {"entities", meetings::to_json_value(notes.entities)},
      {"open_topics", notes.open_topics},
      {"fields_updated_at", nlohmann::json(stamps)},
  };
  if (auto queued = db::enqueue_change(conn, "notes", db::SyncOp::Insert, meeting_id, change); !queued) {
    notes_log()->warn("device sync enqueue (insert_note) failed: {}", queued.error());
  }
}

// The tracker rows and the minutes entry change together, in one
// transaction. When the old rows cannot be deleted, new ones are not added:
// they would stand next to the old ones as duplicates.
void rebuild_tracker_and_index(Connection& conn, std::string_view meeting_id, const meetings::MeetingNotes& notes,
                               std::string_view indexed_summary) {
  auto tx = Transaction::begin(conn);
  if (!tx) {
    notes_log()->warn("[db] insert_note action_items tx begin failed: {}", tx.error().message());
    return;
  }
  const std::string title = meetings::meeting_title_or_untitled(conn, meeting_id);
  // The user's work on the items (done marks, edits, schedules, details,
  // ranks) stays with the items the new notes still hold.
  if (auto replaced = action_items::replace_meeting_items(conn, meeting_id, title, notes.action_items); !replaced) {
    notes_log()->warn("[db] insert_note action_items delete failed for {}: {}", meeting_id, replaced.error());
  }
  if (auto indexed = rag::insert_minutes_fts(conn, meeting_id, title, indexed_summary); !indexed) {
    notes_log()->warn("[db] minutes_fts insert failed for {}: {}", meeting_id, indexed.error());
  }
  if (auto committed = tx->commit(); !committed) {
    notes_log()->warn("[db] insert_note action_items tx commit failed: {}", committed.error().message());
  }
}

}  // namespace

std::expected<void, std::string> insert_note(Connection& conn, std::string_view meeting_id,
                                             const meetings::MeetingNotes& notes, std::string_view model) {
  auto serialized = serialize(notes);
  if (!serialized) return std::unexpected(serialized.error());
  const ProtectedFields fields = stored_notes_fields(conn);
  const SerializedNotes& s = *serialized;
  if (auto upserted = meetings::upsert_notes_row(conn, fields, meeting_id, model,
                                                 {notes.summary, s.decisions, s.action_items, s.key_numbers,
                                                  s.suggestions, s.entities, s.open_topics, s.raw_json});
      !upserted) {
    return std::unexpected("Failed to upsert notes: " + upserted.error().message());
  }
  if (auto synced = knowledge::sync_meeting_entities(conn, meeting_id, serialized->raw_json); !synced) {
    notes_log()->warn("[sqlite] insert_note entity sync failed for {}: {}", meeting_id, synced.error());
  }
  const std::string now = util::now_rfc3339();
  const OrderedJson stamps = full_store_stamps(now);
  stamp_notes_row(conn, meeting_id, now, stamps);
  enqueue_inserted_notes(conn, meeting_id, model, notes, stamps);
  // An encrypted summary stays out of the keyword index; the title still goes in.
  const std::string_view indexed_summary = fields[0].encrypts() ? std::string_view("") : notes.summary;
  rebuild_tracker_and_index(conn, meeting_id, notes, indexed_summary);
  return {};
}

std::expected<void, std::string> store_synced_notes(Connection& conn, std::string_view meeting_id,
                                                    const nlohmann::json& fields, std::string_view model) {
  // The stored record keeps what sync does not carry (title, tags,
  // discussions...); the synced fields replace theirs.
  nlohmann::json merged = nlohmann::json::object();
  if (auto stored = meetings::load_notes(conn, meeting_id)) merged = nlohmann::json(meetings::to_json(*stored));
  if (!merged.contains("summary")) merged["summary"] = "";
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      if (!value.is_null()) merged[name] = value;
    }
  }
  auto notes = meetings::read_meeting_notes(compact_json(merged));
  if (!notes) return std::unexpected("Failed to read synced notes: " + notes.error().message());
  auto serialized = serialize(*notes);
  if (!serialized) return std::unexpected(serialized.error());
  const ProtectedFields protect = stored_notes_fields(conn);
  const SerializedNotes& s = *serialized;
  if (auto upserted = meetings::upsert_notes_row(conn, protect, meeting_id, model,
                                                 {notes->summary, s.decisions, s.action_items, s.key_numbers,
                                                  s.suggestions, s.entities, s.open_topics, s.raw_json});
      !upserted) {
    return std::unexpected("Failed to upsert notes: " + upserted.error().message());
  }
  if (auto synced = knowledge::sync_meeting_entities(conn, meeting_id, s.raw_json); !synced) {
    notes_log()->warn("[sqlite] synced notes entity sync failed for {}: {}", meeting_id, synced.error());
  }
  const std::string_view indexed_summary = protect[0].encrypts() ? std::string_view("") : notes->summary;
  rebuild_tracker_and_index(conn, meeting_id, *notes, indexed_summary);
  return {};
}

}  // namespace quil::library
