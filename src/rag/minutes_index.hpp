// The two indexes of meeting minutes:
// - keyword: one row per meeting in the FTS5 table minutes_fts (meeting_id
//   unindexed, title, content; trigram tokenizer, so Japanese substrings of
//   three or more characters match), replaced whenever notes are stored;
// - meaning: one embedding per meeting in minutes_embeddings (rag/embeddings.hpp)
//   of its source text, "<title> <summary> <decisions>" (a NULL part as "",
//   both spaces always there), with the SHA-256 of that text, written only
//   by the start-up back-fill for meetings whose text changed.
//
// While a meeting's notes summary is encrypted at rest, its row's content
// is empty (db/protected_text.hpp): a keyword search over summaries must
// decrypt those through the notes read model instead.
//
// The caller holds the connection; nothing here locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/retry.hpp"

namespace quil::meetings {
class RecordEvents;
}

namespace quil::rag {

// Replaces the meeting's row: deletes every row of the meeting, then inserts
// one with the title and content. Runs inside the caller's transaction when
// it has one. Errors: "minutes_fts delete failed: <db error>" (nothing
// inserted) or "minutes_fts insert failed: <db error>".
std::expected<void, std::string> insert_minutes_fts(db::Connection& conn, std::string_view meeting_id,
                                                    std::string_view title, std::string_view content);

// One meeting whose minutes matched a keyword search, with its notes
// summary in clear and its stored embedding (none when it has no row).
struct MinutesMatch {
  std::string meeting_id;
  std::string title;  // "" for none
  std::optional<std::string> date;
  std::optional<std::string> summary;
  double bm25 = 0;  // lower is better
  std::optional<std::vector<unsigned char>> embedding;
};

// The best (at most limit) matches of the FTS5 expression among meetings
// outside the trash dated within the last 30 days that have notes, best
// BM25 first. A row that cannot be read, or a summary that cannot be
// opened, fails the whole call; so does a malformed expression.
db::Result<std::vector<MinutesMatch>> recent_minutes_matches(db::Connection& conn, std::string_view fts_query,
                                                             int64_t limit);

// The embedding of a text, or the service's error text. Blocks its thread.
using Embedder = std::function<std::expected<std::vector<float>, std::string>(std::string_view)>;

// 64 lower-case hexadecimal digits of the SHA-256 of the text's bytes.
std::string compute_source_hash(std::string_view text);

// One meeting the back-fill checks.
struct BackfillRow {
  std::string meeting_id;
  std::string source_text;
  std::string source_hash;
  std::optional<std::string> date;
};

// Every meeting outside the trash that has notes, newest date first (NULL
// dates last), with its source text (summary and decisions opened with
// the connection's field key) and hash. Any failure fails the whole call.
db::Result<std::vector<BackfillRow>> collect_backfill_rows(db::Connection& conn);

// Whether the meeting's stored embedding was made from text with this
// hash; false when it has none and on every failure.
bool check_source_hash_match(db::Connection& conn, std::string_view meeting_id, std::string_view source_hash);

// Inserts or replaces the meeting's embedding row (model
// "gemini-embedding-001", created_at the current UTC time).
db::Result<void> upsert_minutes_embedding(db::Connection& conn, std::string_view meeting_id,
                                          std::span<const float> embedding, std::string_view source_hash);

// The start-up back-fill: after a 5-second warm-up, embeds every collected
// meeting whose hash differs from its stored one, one request at a time,
// newest first, with a 1-second pause after each request (successful or
// not). Opens a short-lived connection of its own for the collection, for
// each hash check and for each upsert (never the shared one), each carrying
// key so encrypted notes can be read. Logs every step under "[rag]" and
// ends with "[rag] backfill complete: embedded=<n>, skipped_unchanged=<n>";
// never fails. Blocks its thread for the whole run, or until stop is
// requested: it then ends before the next meeting ("[rag] backfill stopped:
// ..."), and the next run skips what this one embedded. sleep should wake
// on stop (util::stoppable_sleeper).
void backfill_embeddings(const std::string& db_path, const Embedder& embed, const util::Sleeper& sleep,
                         std::shared_ptr<const db::EncryptionKey> key = nullptr, std::stop_token stop = {});

// Keeps the minutes index in step with the notes: on every whole notes
// record stored (generated or synced), the meeting's row is replaced with
// its title and summary (the title only while the summary is stored
// encrypted), in a transaction of its own. Nothing changes when the
// writer's connection is inside a transaction already. Failures are logged
// ("[db] minutes_fts insert failed for <meeting>: <error>").
void listen(meetings::RecordEvents& events);

}  // namespace quil::rag
