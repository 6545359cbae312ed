#include "knowledge/entity_mentions.hpp"

#include "meetings/record_events.hpp"
#include "util/json.hpp"
#include <algorithm>
#include <optional>

#include "db/lock_waits.hpp"
#include "db/protected_text.hpp"
#include "meetings/notes_rows.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/uuid.hpp"

namespace quil::knowledge {
namespace {

using util::JsonRead;
using util::JsonReader;

// One element of the notes' "entities" list as this index reads it.
struct NoteEntity {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> role;
};

JsonRead<NoteEntity> read_note_entity_object(JsonReader& in) {
  using E = NoteEntity;
  static const std::array<util::JsonField<E>, 3> fields = {{
      {"name", "", false, util::read_member<&E::name>},
      {"type", "", false, util::read_member<&E::type>},
      {"role", "", false, util::read_member<&E::role>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct NoteEntity", ""});
}

// Exactly three elements: name, type, role.
JsonRead<NoteEntity> read_note_entity_array(JsonReader& in) {
  NoteEntity e;
  if (auto opened = in.begin_array(); !opened) return std::unexpected(opened.error());
  for (auto* field : {&e.name, &e.type, &e.role}) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(in.error_here("invalid length"));
    if (auto value = util::assign(*field, in.read_optional_string()); !value) return std::unexpected(value.error());
  }
  if (auto closed = in.end_array(); !closed) return std::unexpected(closed.error());
  return e;
}

std::optional<NoteEntity> read_note_entity(std::string_view element) {
  auto entity = util::read_whole(element, [](JsonReader& in) -> JsonRead<NoteEntity> {
    auto kind = in.peek();
    if (kind && *kind == JsonReader::Kind::Array) return read_note_entity_array(in);
    return read_note_entity_object(in);
  });
  if (!entity) return std::nullopt;
  return std::move(*entity);
}

// The value under the top-level key "entities" (the last one when repeated),
// or nullopt when there is none; fails when the text is not valid JSON.
JsonRead<std::optional<std::string_view>> entities_value(std::string_view text) {
  return util::read_whole(text, [](JsonReader& in) -> JsonRead<std::optional<std::string_view>> {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != JsonReader::Kind::Object) {
      auto skipped = in.skip_value();
      if (!skipped) return std::unexpected(skipped.error());
      return std::optional<std::string_view>();
    }
    std::optional<std::string_view> found;
    if (auto opened = in.begin_object(); !opened) return std::unexpected(opened.error());
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto sep = in.colon(); !sep) return std::unexpected(sep.error());
      auto value = in.skip_value();
      if (!value) return std::unexpected(value.error());
      if (**key == "entities") found = *value;
    }
    if (auto closed = in.end_object(); !closed) return std::unexpected(closed.error());
    return found;
  });
}

// The texts of the elements of the "entities" array; empty when the key is
// missing or its value is not an array. nullopt when the text is not JSON.
std::optional<std::vector<std::string_view>> entity_elements(std::string_view text) {
  auto value = entities_value(text);
  if (!value) return std::nullopt;
  std::vector<std::string_view> elements;
  if (!*value) return elements;
  JsonReader in(**value);
  if (auto opened = in.begin_array(); !opened) return elements;
  for (;;) {
    auto more = in.next_element();
    if (!more || !*more) break;
    auto element = in.skip_value();
    if (!element) break;
    elements.push_back(*element);
  }
  return elements;
}

// Records the mentions; with `out`, reads each entity back into it (a read
// that counts every mention of the entity, so the passes that only record
// go without it).
std::expected<void, std::string> extract_from_notes(db::Connection& conn, std::string_view meeting_id,
                                                    const std::vector<std::string_view>& elements,
                                                    std::vector<Entity>* out) {
  for (std::string_view element : elements) {
    std::optional<NoteEntity> note = read_note_entity(element);
    if (!note || !note->name || note->name->empty()) continue;
    EntityType type = parse_entity_type(note->type.value_or(""));
    auto id = upsert_entity(conn, util::new_uuid_v4(), *note->name, type, note->role, std::nullopt);
    if (!id) return std::unexpected(id.error());
    if (auto recorded = record_mention(conn, *id, meeting_id); !recorded) return std::unexpected(recorded.error());
    if (out == nullptr) continue;
    if (auto entity = get_entity(conn, *id); entity && *entity) out->push_back(std::move(**entity));
  }
  return {};
}

// Clears the meeting's mentions and records those its notes list; nothing
// changes without a non-empty list. Errors as sync_meeting_entities'.
std::expected<bool, std::string> replace_meeting_mentions(db::Connection& conn, std::string_view meeting_id,
                                                          std::string_view notes_json, std::vector<Entity>* out) {
  std::optional<std::vector<std::string_view>> elements = entity_elements(notes_json);
  if (!elements || elements->empty()) return false;
  if (auto cleared = conn.execute("DELETE FROM entity_mentions WHERE meeting_id = ?1", meeting_id); !cleared) {
    return std::unexpected(
        fmt::format("Failed to clear entity mentions for {}: {}", meeting_id, cleared.error().message()));
  }
  if (auto done = extract_from_notes(conn, meeting_id, *elements, out); !done) return std::unexpected(done.error());
  return true;
}

}  // namespace

std::expected<std::vector<Entity>, std::string> sync_meeting_entities(db::Connection& conn,
                                                                      std::string_view meeting_id,
                                                                      std::string_view notes_json) {
  std::vector<Entity> out;
  auto replaced = replace_meeting_mentions(conn, meeting_id, notes_json, &out);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (!*replaced) return get_meeting_entities(conn, meeting_id);
  return out;
}

std::expected<std::vector<std::string>, std::string> meetings_with_mentions(db::Connection& conn) {
  // The (meeting_id, entity_id) index covers it.
  auto stmt = conn.prepare("SELECT DISTINCT meeting_id FROM entity_mentions WHERE meeting_id IS NOT NULL");
  if (!stmt) return std::unexpected("backfill prepare: " + stmt.error().message());
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("backfill row: " + row.error().message());
    if (!*row) return ids;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected("backfill row: " + id.error().message());
    ids.push_back(std::move(*id));
  }
}

std::expected<int64_t, std::string> backfill_entity_mentions(db::Connection& conn, std::stop_token stop) {
  auto mentioned = meetings_with_mentions(conn);
  if (!mentioned) return std::unexpected(std::move(mentioned.error()));
  auto pending = meetings::notes_listing_entities(conn, *mentioned);
  if (!pending) return std::unexpected(std::move(pending.error()));
  int64_t synced = 0;
  for (const auto& [meeting_id, raw_json] : *pending) {
    if (stop.stop_requested()) break;
    if (auto done = replace_meeting_mentions(conn, meeting_id, raw_json, nullptr); !done) {
      util::logger("quil::knowledge")->warn("backfill: sync failed for {}: {}", meeting_id, done.error());
      continue;
    }
    ++synced;
  }
  return synced;
}

std::expected<void, std::string> run_startup_entity_backfill(db::DbState& state, std::stop_token stop) {
  auto log = util::logger("quil::knowledge");
  // The whole pass runs on a connection of its own, as long writers do:
  // its read of every notes row and its batches never hold the shared
  // connection's lock, so the commands sharing it never wait behind them
  // (a command's write waits at most for one batch's commit).
  auto file = db::store_file(state);
  if (!file) {
    if (state.broken()) return std::unexpected("failed to lock DB for entity backfill");
    log->warn("Startup entity backfill failed: {}", file.error().text());
    return {};
  }
  auto own = db::Connection::open(file->path);
  if (!own) {
    log->warn("Startup entity backfill failed: {}", own.error().message());
    return {};
  }
  own->set_field_key(file->key);
  db::Connection& conn = *own;
  std::vector<std::pair<std::string, std::string>> pending;
  {
    auto mentioned = meetings_with_mentions(conn);
    if (!mentioned) {
      log->warn("Startup entity backfill failed: {}", mentioned.error());
      return {};
    }
    auto found = meetings::notes_listing_entities(conn, *mentioned);
    if (!found) {
      log->warn("Startup entity backfill failed: {}", found.error());
      return {};
    }
    pending = std::move(*found);
  }
  // A few meetings per transaction, with a pause between: other writers
  // get their turn instead of waiting out a pass over the whole library.
  // A writer that began waiting for the store during a batch (a command
  // holding the shared connection, say) goes before the next one, however
  // its waits fall: a wait that missed the pause would keep everyone
  // behind that command waiting for batch after batch.
  int64_t synced = 0;
  for (size_t first = 0; first < pending.size(); first += kEntityBackfillBatch) {
    if (first > 0) {
      if (!util::sleep_unless_stopped(stop, kEntityBackfillPause)) break;
      db::let_waiting_writers_in(stop);
    }
    if (stop.stop_requested()) break;
    auto batch = db::Transaction::begin(conn);
    if (!batch) {
      log->warn("Startup entity backfill failed: {}", batch.error().message());
      return {};
    }
    const size_t end = std::min(pending.size(), first + kEntityBackfillBatch);
    int64_t in_batch = 0;
    for (size_t at = first; at < end && !stop.stop_requested(); ++at) {
      const auto& [meeting_id, raw_json] = pending[at];
      if (auto done = replace_meeting_mentions(conn, meeting_id, raw_json, nullptr); !done) {
        log->warn("backfill: sync failed for {}: {}", meeting_id, done.error());
        continue;
      }
      ++in_batch;
    }
    if (auto committed = batch->commit(); !committed) {
      log->warn("Startup entity backfill failed: {}", committed.error().message());
      return {};
    }
    synced += in_batch;
  }
  if (synced > 0) log->info("Startup entity backfill: synced {} historical meeting(s)", synced);
  return {};
}

void listen(meetings::RecordEvents& events) {
  events.subscribe("entity mentions", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::NotesStored || !e.view.notes) return {};
    const std::string raw_json = compact_json(meetings::to_json(*e.view.notes));
    if (auto synced = replace_meeting_mentions(e.conn, e.meeting_id, raw_json, nullptr); !synced) {
      util::logger("quil::db")->warn("[sqlite] insert_note entity sync failed for {}: {}", e.meeting_id, synced.error());
    }
    return {};
  });
}

}  // namespace quil::knowledge
