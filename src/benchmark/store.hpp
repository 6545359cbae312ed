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

// The 32 digest bytes as 64 lower-case hexadecimal characters.
std::string hex_encode(std::span<const unsigned char, 32> digest);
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
// "... tx failed: {}", "... commit failed: {}".
std::expected<InsertCounts, std::string> bulk_insert_events(const std::string& db_path,
                                                            std::span<const BenchmarkEvent> events);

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
