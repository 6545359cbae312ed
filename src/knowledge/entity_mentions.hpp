// Entity mentions from meeting notes: each time a meeting's notes are
// stored, the meeting's mention rows are rebuilt from the notes' "entities"
// list, so people and companies lead to the meetings that named them.
//
// Runs on a connection its caller holds under its lock; opens no
// transaction, so the clearing and each mention take effect one by one.
#pragma once

#include <chrono>
#include <cstddef>

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "knowledge/entities.hpp"

namespace quil::meetings {
class RecordEvents;
}

namespace quil::knowledge {

// notes_json is the whole notes record as stored (its top-level "entities"
// array holds objects with "name", "type", "role", each a string or null;
// a three-element array [name, type, role] is read the same way).
//
// When the text is not valid JSON, or has no non-empty "entities" array,
// nothing changes and the meeting's current entities are returned.
// Otherwise the meeting's mention rows are deleted and, for each readable
// element with a non-empty name (used exactly as written), the entity is
// found or created (type parsed by parse_entity_type, role kept only on
// creation) and one mention recorded; the result lists each processed
// element's entity in order. Elements of another shape, with a non-string
// value or a key given twice, are skipped.
// Errors: "Failed to clear entity mentions for <meeting id>: <db error>",
// and those of upsert_entity and record_mention (mentions recorded before
// the failure stay).
std::expected<std::vector<Entity>, std::string> sync_meeting_entities(db::Connection& conn,
                                                                      std::string_view meeting_id,
                                                                      std::string_view notes_json);

// The meetings with at least one entity mention, each once. Errors:
// "backfill prepare: <db error>", "backfill row: <db error>".
std::expected<std::vector<std::string>, std::string> meetings_with_mentions(db::Connection& conn);

// Syncs the notes saved before mentions were recorded: every notes row
// whose entities column is not NULL, "" or "[]", whose raw_json is set and
// whose meeting has no mention row yet (trashed meetings included), read
// whole before the first sync. Answers how many synced; a failing meeting
// is logged as the warning "backfill: sync failed for <id>: <error>" and
// skipped. Errors, before anything is synced: "backfill prepare: <db
// error>", "backfill row: <db error>". Once stop is requested it ends
// before the next meeting; the meetings left still lack mention rows, so
// the next run syncs them.
std::expected<int64_t, std::string> backfill_entity_mentions(db::Connection& conn, std::stop_token stop = {});

// The start-up run: what backfill_entity_mentions does, on a connection of
// its own to the shared connection's file (with its field key), never
// holding the shared connection's lock: the list of meetings is read
// whole, then synced in batches of kEntityBackfillBatch meetings, each one
// transaction, with a pause of kEntityBackfillPause between them, and
// before each batch after the first the writers that wait for the store
// meanwhile go first (db::let_waiting_writers_in), so another writer waits
// at most for the batch under way, never for the whole pass. Logs "Startup entity backfill: synced <n>
// historical meeting(s)" (none when 0) or the warning "Startup entity
// backfill failed: <error>". The one error, for the start-up thread to
// treat as fatal: "failed to lock DB for entity backfill". The caller runs
// it on a thread of its own; stop ends the pass early.
inline constexpr size_t kEntityBackfillBatch = 32;
inline constexpr std::chrono::milliseconds kEntityBackfillPause{2};
std::expected<void, std::string> run_startup_entity_backfill(db::DbState& state, std::stop_token stop = {});

// Keeps the meeting's entity mentions in step with its notes: on every
// whole notes record stored (generated or synced), sync_meeting_entities
// with the record. A failure is logged ("[sqlite] insert_note entity sync
// failed for <meeting>: <error>") and changes nothing else.
void listen(meetings::RecordEvents& events);

}  // namespace quil::knowledge
