// The benchmark timeline store: the table benchmark_timeline_events (and
// the analysis cache table, created beside it), the content hash that keeps
// one event from being stored twice, the batched insert, the filtered
// listing and the count.
//
// Every operation that takes a database path opens a connection of its own
// on that file (created when missing; 5 s busy wait), makes sure the tables
// exist, works and closes it; none borrows the shared DbState. Errors are
// English texts: the operation's name, the failed step and the database's
// own text ("bulk_insert_events: commit failed: ...").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/types.hpp"
#include "db/sqlite.hpp"

namespace quil::benchmark {

// A connection on the store's file for one benchmark operation.
db::Result<db::Connection> open_benchmark_db(const std::string& db_path);

// Creates the timeline and cache tables with their indexes when missing,
// then tries to add the timeline's four later columns (summary_short,
// validation_status, validation_note, validated_at), each failure
// discarded. The error is the creating batch's.
std::expected<void, std::string> ensure_tables(db::Connection& conn);

// The condition that keeps the rows of an import still under way out of a
// read or a change of the timeline. An import writes its rows in short
// transactions behind a pending mark (table benchmark_pending_imports: the
// highest row id before it began) and takes the mark away in one short
// step at its end, so a reader sees all of a file's rows or none of them,
// also when the import failed or the program was killed half-way. Every
// statement over benchmark_timeline_events (unaliased) adds it to its WHERE.
inline constexpr std::string_view kFinishedImportsOnly =
    "benchmark_timeline_events.id <= (SELECT COALESCE(MIN(after_id), 9223372036854775807) FROM benchmark_pending_imports)";

// SHA-256 of ip_id + "|" + event_date + "|" + title + "|" + source_url, hex.
std::string content_hash(std::string_view ip_id, std::string_view event_date, std::string_view title,
                         std::string_view source_url);

// Inserts one event unless its content hash is stored: true when a row was
// added. Error: "insert_event failed: {}".
std::expected<bool, std::string> insert_event(db::Connection& conn, const BenchmarkEvent& event);

struct InsertCounts {
  uint32_t inserted = 0;
  uint32_t skipped = 0;  // already stored, or earlier in the same batch
};

// All events in one write transaction, in order: the first error rolls the
// whole batch back ("bulk_insert_events: insert_event failed: ..."). Also
// "bulk_insert_events: open DB failed: {}", "... ensure_tables failed: {}",
// "... tx failed: {}", "... commit failed: {}". For a few events; a file's
// worth goes through import_events.
std::expected<InsertCounts, std::string> bulk_insert_events(const std::string& db_path,
                                                            std::span<const BenchmarkEvent> events);

// The most rows an import writes in one transaction. While no other writer
// waits, fewer commits cost less: each rewrites the pages of the indexes
// the transaction touched, and the content hashes fall all over theirs, so
// a commit of few rows rewrites a page for nearly every row. A writer that
// comes to wait meanwhile waits for the commit of what the transaction
// wrote so far.
inline constexpr size_t kImportBatchRows = 20'000;
// The rows a transaction of an import writes at least before it ends for a
// writer of this process that waits for the store: short enough that the
// writer waits little, long enough that the commits cost little.
inline constexpr size_t kImportRowsBeforeLettingIn = 500;

struct ImportOptions {
  size_t batch_rows = kImportBatchRows;
  size_t rows_before_letting_in = kImportRowsBeforeLettingIn;
  // Called after each committed batch with the events written so far,
  // while no transaction is open (the final step is still to come).
  std::function<void(size_t written)> after_batch;
};

// The events of one file, in order and with duplicate detection, in short
// transactions behind a pending mark; one short final transaction makes
// them all visible. Until then no read of the timeline sees any of them,
// and on any failure they are removed again (a kill leaves them to
// discard_unfinished_imports). A transaction writes options.batch_rows
// rows, or ends as soon as it wrote options.rows_before_letting_in rows
// while a writer of this process waits for the store (db::writers_waiting),
// and that writer, with every other that began waiting meanwhile, goes
// before the next one (db::let_waiting_writers_in); what the transaction
// wrote to the log is copied into the store file first, so that writer's
// commit does not do it; the last one's is copied once the rows are
// visible. One import or bulk insert at a time per process: a second waits
// for the first. Errors as bulk_insert_events, prefixed "import_events: ".
std::expected<InsertCounts, std::string> import_events(const std::string& db_path, std::span<const BenchmarkEvent> events,
                                                       const ImportOptions& options = {});

// Removes the rows of imports that never finished (the program was killed
// during one), in short transactions, then their marks. Run at every start
// before anything reads the timeline, and before every import. Answers how
// many rows went; "discard_unfinished_imports: ..." on a store error.
std::expected<int64_t, std::string> discard_unfinished_imports(const std::string& db_path);

// Filters of the listing; an absent one filters nothing, a present text
// (the empty one too) compares exactly. Dates compare as text, inclusive.
struct EventFilter {
  std::optional<std::string> ip_id;
  std::optional<std::string> layer;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
};

// The matching events, oldest date first, then in insertion order. A row
// that cannot be read ends the listing with "list_events: row decode
// failed: {}" and no partial list; also "list_events: open DB failed: {}",
// "... ensure_tables failed: {}", "... prepare failed: {}", "... query_map
// failed: {}". A stored layer the three words do not name reads as action.
std::expected<std::vector<BenchmarkEvent>, std::string> list_events(const std::string& db_path,
                                                                    const EventFilter& filter);

// Rows of the timeline. "count_events: open DB failed: {}", "...
// ensure_tables failed: {}", "... query failed: {}".
std::expected<int64_t, std::string> count_events(const std::string& db_path);

}  // namespace quil::benchmark
