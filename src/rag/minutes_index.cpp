#include "rag/minutes_index.hpp"

#include "meetings/record_events.hpp"
#include <openssl/evp.h>

#include "db/lock_waits.hpp"
#include "db/protected_text.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/index_reads.hpp"
#include "rag/embeddings.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::rag {
namespace {

auto index_log() { return util::logger("quil::rag"); }

db::Result<db::Connection> open_with_key(const std::string& path, const std::shared_ptr<const db::EncryptionKey>& key) {
  auto conn = db::Connection::open(path);
  if (conn) conn->set_field_key(key);
  return conn;
}

}  // namespace

std::expected<void, std::string> insert_minutes_fts(db::Connection& conn, std::string_view meeting_id,
                                                    std::string_view title, std::string_view content) {
  if (auto deleted = conn.execute("DELETE FROM minutes_fts WHERE meeting_id = ?1", meeting_id); !deleted) {
    return std::unexpected("minutes_fts delete failed: " + deleted.error().message());
  }
  auto inserted =
      conn.execute("INSERT INTO minutes_fts(meeting_id, title, content) VALUES (?1, ?2, ?3)", meeting_id, title, content);
  if (!inserted) return std::unexpected("minutes_fts insert failed: " + inserted.error().message());
  return {};
}

db::Result<std::vector<MinutesMatch>> recent_minutes_matches(db::Connection& conn, std::string_view fts_query,
                                                             int64_t limit) {
  auto stmt = conn.prepare(
      "SELECT m.id, COALESCE(m.title, ''), m.date, bm25(minutes_fts) AS score, me.embedding "
      "FROM minutes_fts JOIN meeting_basics m ON minutes_fts.meeting_id = m.id "
      "JOIN notes_keys n ON n.meeting_id = m.id "
      "LEFT JOIN minutes_embeddings me ON me.meeting_id = m.id "
      "WHERE minutes_fts MATCH ?1 AND m.date >= date('now', '-30 days') AND m.deleted_at IS NULL "
      "ORDER BY score ASC LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, fts_query).bind(2, limit);
  std::vector<MinutesMatch> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    db::RowReader r(*stmt);
    MinutesMatch row{.meeting_id = r.text(0), .title = r.text(1), .date = r.opt_text(2)};
    row.bm25 = r.real(3);
    if (r.failed()) return std::unexpected(r.error());
    if (!stmt->is_null(4)) row.embedding = stmt->column_blob(4);
    rows.push_back(std::move(row));
  }
  // The summaries are the meeting records' to open, for the rows found, in
  // one read.
  std::vector<std::string> found;
  for (const MinutesMatch& row : rows) found.push_back(row.meeting_id);
  auto summaries = meetings::read_notes_summaries(conn, found);
  if (!summaries) return std::unexpected(summaries.error());
  for (MinutesMatch& row : rows) {
    auto at = summaries->find(row.meeting_id);
    if (at == summaries->end()) continue;
    if (!at->second) return std::unexpected(at->second.error());
    row.summary = std::move(*at->second);
  }
  return rows;
}

std::string compute_source_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return util::hex_encode(std::span<const uint8_t>(digest, size));
}

db::Result<std::vector<BackfillRow>> collect_backfill_rows(db::Connection& conn) {
  const meetings::NotesSelection selection{
      .columns = {db::ProtectedColumn::NotesSummary, db::ProtectedColumn::NotesDecisions},
      .order = meetings::NotesSelection::Order::LatestDate};
  std::vector<BackfillRow> rows;
  auto read = meetings::each_notes_out_of_trash(conn, selection, [&rows](meetings::NotesOutOfTrash&& notes) {
    BackfillRow row{.meeting_id = std::move(notes.meeting_id), .date = std::move(notes.date)};
    row.source_text =
        notes.title.value_or("") + " " + notes.values[0].value_or("") + " " + notes.values[1].value_or("");
    row.source_hash = compute_source_hash(row.source_text);
    rows.push_back(std::move(row));
  });
  if (!read) return std::unexpected(read.error().error);
  return rows;
}

bool check_source_hash_match(db::Connection& conn, std::string_view meeting_id, std::string_view source_hash) {
  auto stmt = conn.prepare("SELECT source_hash FROM minutes_embeddings WHERE meeting_id = ?1");
  if (!stmt) return false;
  stmt->bind(1, meeting_id);
  auto has_row = stmt->step();
  if (!has_row || !*has_row || stmt->is_null(0)) return false;
  return stmt->column_view(0) == source_hash;
}

db::Result<void> upsert_minutes_embedding(db::Connection& conn, std::string_view meeting_id,
                                          std::span<const float> embedding, std::string_view source_hash) {
  const std::vector<unsigned char> blob = embedding_to_blob(embedding);
  auto done = conn.execute(
      "INSERT INTO minutes_embeddings (meeting_id, embedding, embedding_model, source_hash, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(meeting_id) DO UPDATE SET embedding = excluded.embedding, "
      "embedding_model = excluded.embedding_model, source_hash = excluded.source_hash, created_at = excluded.created_at",
      meeting_id, db::Blob(blob), kEmbeddingModel, source_hash, util::now_rfc3339());
  if (!done) return std::unexpected(done.error());
  note_minutes_embeddings_written();
  return {};
}

void backfill_embeddings(const std::string& db_path, const Embedder& embed, const util::Sleeper& sleep,
                         std::shared_ptr<const db::EncryptionKey> key, std::stop_token stop) {
  auto log = index_log();
  log->info("[rag] backfill_embeddings starting (5s warm-up delay)");
  sleep(std::chrono::seconds(5));
  if (stop.stop_requested()) return;
  std::vector<BackfillRow> rows;
  {
    auto conn = open_with_key(db_path, key);
    if (!conn) {
      log->warn("[rag] backfill: cannot open DB: {}", conn.error().message());
      return;
    }
    auto collected = collect_backfill_rows(*conn);
    if (!collected) {
      log->warn("[rag] backfill: collect rows failed: {}", collected.error().message());
      return;
    }
    rows = std::move(*collected);
  }
  log->info("[rag] backfill: {} meeting(s) to check", rows.size());
  size_t embedded = 0, skipped = 0;
  for (const BackfillRow& row : rows) {
    if (stop.stop_requested()) {
      log->info("[rag] backfill stopped: embedded={}, skipped_unchanged={}", embedded, skipped);
      return;
    }
    {
      auto conn = open_with_key(db_path, key);
      if (!conn) {
        log->warn("[rag] backfill: cannot open DB for hash check: {}", conn.error().message());
        break;
      }
      if (check_source_hash_match(*conn, row.meeting_id, row.source_hash)) {
        ++skipped;
        continue;
      }
    }
    auto vector = embed(row.source_text);
    if (vector && vector->size() != kEmbeddingDims) {
      vector = std::unexpected(fmt::format("Expected 768-dim embedding, got {} dims", vector->size()));
    }
    if (!vector) {
      log->warn("[rag] backfill: embed_text failed for {}: {}", row.meeting_id, vector.error());
      sleep(std::chrono::seconds(1));
      continue;
    }
    // A writer waiting for the store (a command) goes before this one.
    db::let_waiting_writers_in(stop);
    auto conn = open_with_key(db_path, key);
    if (!conn) {
      log->warn("[rag] backfill: cannot open DB for upsert: {}", conn.error().message());
      break;
    }
    if (auto stored = upsert_minutes_embedding(*conn, row.meeting_id, *vector, row.source_hash)) {
      ++embedded;
      log->info("[rag] backfill: embedded meeting {} (date={})", row.meeting_id, row.date.value_or("?"));
    } else {
      log->warn("[rag] backfill: upsert failed for {}: {}", row.meeting_id, stored.error().message());
    }
    sleep(std::chrono::seconds(1));
  }
  log->info("[rag] backfill complete: embedded={}, skipped_unchanged={}", embedded, skipped);
}

void listen(meetings::RecordEvents& events) {
  events.subscribe("minutes index", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::NotesStored || !e.view.notes) return {};
    auto log = util::logger("quil::db");
    auto tx = db::Transaction::begin(e.conn);
    if (!tx) {
      log->warn("[db] minutes_fts tx begin failed: {}", tx.error().message());
      return {};
    }
    // An encrypted summary stays out of the keyword index; the title still goes in.
    const std::string_view summary = e.summary_encrypted ? std::string_view("") : e.view.notes->summary;
    if (auto indexed = insert_minutes_fts(e.conn, e.meeting_id, e.view.title_or_untitled(), summary); !indexed) {
      log->warn("[db] minutes_fts insert failed for {}: {}", e.meeting_id, indexed.error());
    }
    if (auto committed = tx->commit(); !committed) {
      log->warn("[db] minutes_fts tx commit failed: {}", committed.error().message());
    }
    return {};
  });
}

}  // namespace quil::rag
