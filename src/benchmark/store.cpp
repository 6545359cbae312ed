#include "benchmark/store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/lock_waits.hpp"
#include "util/hex.hpp"

namespace quil::benchmark {
namespace {

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS benchmark_timeline_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " event_date TEXT NOT NULL,"
    " ip_id TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " layer TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " description TEXT NOT NULL,"
    " country TEXT NOT NULL,"
    " language TEXT NOT NULL,"
    " source_url TEXT NOT NULL,"
    " is_official INTEGER NOT NULL DEFAULT 0,"
    " metric_type TEXT,"
    " metric_value INTEGER,"
    " metric_change TEXT,"
    " related_action_id TEXT NOT NULL,"
    " content_hash TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_benchmark_content_hash ON benchmark_timeline_events (content_hash);"
    "CREATE INDEX IF NOT EXISTS idx_benchmark_ip_layer_date ON benchmark_timeline_events (ip_id, layer, event_date);"
    "CREATE INDEX IF NOT EXISTS idx_benchmark_related_action ON benchmark_timeline_events (ip_id, related_action_id);"
    "CREATE INDEX IF NOT EXISTS idx_benchmark_event_type ON benchmark_timeline_events (event_type);"
    "CREATE TABLE IF NOT EXISTS benchmark_analysis_cache ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " target_ip_id TEXT NOT NULL,"
    " query_hash TEXT NOT NULL UNIQUE,"
    " analysis_json TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " expires_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_benchmark_cache_look_up ON benchmark_analysis_cache (target_ip_id, expires_at DESC);"
    // One row per import under way: the rows after after_id are its own.
    "CREATE TABLE IF NOT EXISTS benchmark_pending_imports ("
    " id INTEGER PRIMARY KEY,"
    " after_id INTEGER NOT NULL,"
    " started_at TEXT NOT NULL DEFAULT (datetime('now')));";

// Columns added after the table's first form; each ALTER fails harmlessly
// once its column exists.
constexpr std::array<std::string_view, 4> kLaterColumns = {
    "ALTER TABLE benchmark_timeline_events ADD COLUMN summary_short TEXT;",
    "ALTER TABLE benchmark_timeline_events ADD COLUMN validation_status TEXT;",
    "ALTER TABLE benchmark_timeline_events ADD COLUMN validation_note TEXT;",
    "ALTER TABLE benchmark_timeline_events ADD COLUMN validated_at TEXT;"};

constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO benchmark_timeline_events (event_date, ip_id, event_type, layer, title, description,"
    " country, language, source_url, is_official, metric_type, metric_value, metric_change, related_action_id,"
    " content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

const std::string kListColumns = std::string(
    "SELECT id, event_date, ip_id, event_type, layer, title, description, country, language, source_url,"
    " is_official, metric_type, metric_value, metric_change, related_action_id, summary_short,"
    " validation_status, validation_note, validated_at FROM benchmark_timeline_events WHERE ") + std::string(kFinishedImportsOnly);

// One listed row; the first column that cannot be read is the error.
db::Result<BenchmarkEvent> read_event_row(const db::Statement& stmt) {
  BenchmarkEvent e;
  int64_t id = 0;
  std::string layer;
  auto read = db::read_row(stmt, id, e.event_date, e.ip_id, e.event_type, layer, e.title, e.description, e.country,
                           e.language, e.source_url, e.is_official, e.metric_type, e.metric_value, e.metric_change,
                           e.related_action_id, e.summary_short, e.validation_status, e.validation_note,
                           e.validated_at);
  if (!read) return std::unexpected(read.error());
  e.id = id;
  e.layer = parse_layer(layer).value_or(EventLayer::Action);
  return e;
}

// Imports and bulk inserts of this process, one at a time: the rows after
// a pending mark belong to the one import under way, so no other insert
// may land among them, and a mark found while this is held is left by a
// process that was killed.
std::mutex& timeline_writer() {
  static std::mutex writer;
  return writer;
}

// One event through an insert statement of kInsertEvent on conn: true
// when a row was added. Leaves the statement reset.
std::expected<bool, std::string> insert_with(db::Connection& conn, db::Statement& insert, const BenchmarkEvent& e) {
  insert.bind_all(e.event_date, e.ip_id, e.event_type, layer_text(e.layer), e.title, e.description, e.country, e.language,
                  e.source_url, e.is_official, e.metric_type, e.metric_value, e.metric_change, e.related_action_id,
                  content_hash(e.ip_id, e.event_date, e.title, e.source_url));
  auto done = insert.run();
  insert.reset();
  if (!done) return std::unexpected("insert_event failed: " + done.error().message());
  return conn.changes() > 0;
}

// Rows a removal of an unfinished import's rows deletes per transaction.
constexpr size_t kDiscardBatchRows = 500;

// The rows after the lowest pending mark, kDiscardBatchRows a transaction
// (the newest first), then every mark.
std::expected<int64_t, std::string> discard_pending_rows(db::Connection& conn) {
  int64_t removed = 0;
  for (;;) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected("tx failed: " + tx.error().message());
    auto rows = conn.execute(fmt::format(
        "DELETE FROM benchmark_timeline_events WHERE id IN (SELECT id FROM benchmark_timeline_events WHERE id >"
        " (SELECT COALESCE(MIN(after_id), 9223372036854775807) FROM benchmark_pending_imports) ORDER BY id DESC LIMIT {})",
        kDiscardBatchRows));
    if (!rows) return std::unexpected("delete failed: " + rows.error().message());
    if (*rows == 0) {
      if (auto marks = conn.execute("DELETE FROM benchmark_pending_imports"); !marks) {
        return std::unexpected("delete failed: " + marks.error().message());
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected("commit failed: " + committed.error().message());
    if (*rows == 0) return removed;
    removed += *rows;
  }
}

// The store's usual page cache (the default one is 2 MB): a large import
// then keeps its index pages in memory instead of spilling them to the
// file mid-transaction. A failed pragma leaves a slower, still correct import.
void widen_page_cache(db::Connection& conn) { (void)conn.exec_batch("PRAGMA cache_size=-20000;"); }

// Another connection's commit (a command let in between two batches)
// empties this connection's page cache; read through a memory map, the
// index pages the next batch needs again come from the file without a
// system call each. A failed pragma leaves the reads as they were.
void read_store_file_mapped(db::Connection& conn) { (void)conn.exec_batch("PRAGMA mmap_size=268435456;"); }

// An import commits many times: on the application's store (write-ahead
// log) each commit syncs no more than the application's own connection
// does, which keeps every commit whole and leaves only the last ones to a
// power cut, which the pending mark then hides and the next start removes.
void sync_as_the_application_does(db::Connection& conn) {
  auto mode = conn.prepare("PRAGMA journal_mode");
  if (mode && mode->step().value_or(false) && mode->column_text(0) == "wal") (void)conn.exec_batch("PRAGMA synchronous=NORMAL;");
}

// Between two batches, holding no transaction: the log the batch wrote
// goes into the store file now, so the commit of a writer let in next
// finds it copied instead of copying it while whoever waits for that
// writer waits too; then every writer of this process that began waiting
// for the store during the batch goes before the next one.
void let_others_write(db::Connection& conn) {
  (void)db::copy_log_into_store(conn);
  db::let_waiting_writers_in();
}

// One batch of an import in its own transaction, from the front of events,
// through the import's one insert statement: options.batch_rows rows, or
// fewer once options.rows_before_letting_in are written while a writer of
// this process waits for the store. The rows it took; the first error
// rolls the batch back.
std::expected<size_t, std::string> insert_batch(db::Connection& conn, db::Statement& insert,
                                                std::span<const BenchmarkEvent> events, const ImportOptions& options,
                                                InsertCounts& counts) {
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected("tx failed: " + tx.error().message());
  const size_t most = std::min(std::max<size_t>(options.batch_rows, 1), events.size());
  const size_t least = std::min(std::max<size_t>(options.rows_before_letting_in, 1), most);
  InsertCounts batch;
  size_t taken = 0;
  while (taken < most && (taken < least || db::writers_waiting() == 0)) {
    auto added = insert_with(conn, insert, events[taken++]);
    if (!added) return std::unexpected(added.error());
    ++(*added ? batch.inserted : batch.skipped);
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected("commit failed: " + committed.error().message());
  counts.inserted += batch.inserted;
  counts.skipped += batch.skipped;
  return taken;
}

// Puts down the mark behind which the import's rows stay unseen; its id.
std::expected<int64_t, std::string> mark_import(db::Connection& conn) {
  auto marked = conn.execute(
      "INSERT INTO benchmark_pending_imports (after_id) SELECT COALESCE(MAX(id), 0) FROM benchmark_timeline_events");
  if (!marked) return std::unexpected("mark failed: " + marked.error().message());
  return conn.last_insert_rowid();
}

// SHA-256 looked up once: a digest through EVP_sha256() looks its
// implementation up in the provider again at every call, which costs more
// than the digest of a short text itself.
const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

db::Result<db::Connection> open_benchmark_db(const std::string& db_path) { return db::Connection::open(db_path); }

std::expected<void, std::string> ensure_tables(db::Connection& conn) {
  if (auto made = conn.exec_batch(kCreateTables); !made) return std::unexpected(made.error().message());
  for (std::string_view alter : kLaterColumns) (void)conn.exec_batch(alter);
  return {};
}

std::string content_hash(std::string_view ip_id, std::string_view event_date, std::string_view title,
                         std::string_view source_url) {
  std::string text;
  text.reserve(ip_id.size() + event_date.size() + title.size() + source_url.size() + 3);
  text.append(ip_id).append("|").append(event_date).append("|").append(title).append("|").append(source_url);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, sha256(), nullptr);
  return util::hex_encode(std::span<const uint8_t>(digest));
}

std::expected<bool, std::string> insert_event(db::Connection& conn, const BenchmarkEvent& event) {
  auto stmt = conn.prepare_cached(kInsertEvent);
  if (!stmt) return std::unexpected("insert_event failed: " + stmt.error().message());
  return insert_with(conn, **stmt, event);
}

std::expected<InsertCounts, std::string> bulk_insert_events(const std::string& db_path,
                                                            std::span<const BenchmarkEvent> events) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("bulk_insert_events: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("bulk_insert_events: ensure_tables failed: " + made.error());
  std::lock_guard one_writer(timeline_writer());
  if (auto discarded = discard_pending_rows(*conn); !discarded) {
    return std::unexpected("bulk_insert_events: " + discarded.error());
  }
  widen_page_cache(*conn);
  // The write lock is taken up front, so a second importer waits its turn
  // instead of failing half-way.
  auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected("bulk_insert_events: tx failed: " + tx.error().message());
  InsertCounts counts;
  for (const BenchmarkEvent& event : events) {
    auto added = insert_event(*conn, event);
    if (!added) return std::unexpected("bulk_insert_events: " + added.error());  // tx rolls back
    ++(*added ? counts.inserted : counts.skipped);
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("bulk_insert_events: commit failed: " + committed.error().message());
  }
  return counts;
}

std::expected<InsertCounts, std::string> import_events(const std::string& db_path, std::span<const BenchmarkEvent> events,
                                                       const ImportOptions& options) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("import_events: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("import_events: ensure_tables failed: " + made.error());
  std::lock_guard one_writer(timeline_writer());
  const db::LongWriterScope copies_between_batches;
  if (auto discarded = discard_pending_rows(*conn); !discarded) return std::unexpected("import_events: " + discarded.error());
  widen_page_cache(*conn);
  read_store_file_mapped(*conn);
  sync_as_the_application_does(*conn);
  auto mark = mark_import(*conn);
  if (!mark) return std::unexpected("import_events: " + mark.error());
  // On any failure from here the rows written so far go again.
  auto give_up = [&](std::string why) -> std::expected<InsertCounts, std::string> {
    if (auto discarded = discard_pending_rows(*conn); !discarded) why += "; left for the next start: " + discarded.error();
    return std::unexpected("import_events: " + why);
  };
  // Prepared once for the whole import; the batches' commits keep it.
  auto insert = conn->prepare(kInsertEvent);
  if (!insert) return give_up("insert_event failed: " + insert.error().message());
  InsertCounts counts;
  for (size_t at = 0; at < events.size();) {
    auto written = insert_batch(*conn, *insert, events.subspan(at), options, counts);
    if (!written) return give_up(written.error());
    at += *written;
    if (options.after_batch) options.after_batch(at);
    if (at < events.size()) let_others_write(*conn);
  }
  if (auto shown = conn->execute("DELETE FROM benchmark_pending_imports WHERE id = ?1", *mark); !shown) {
    return give_up("commit failed: " + shown.error().message());
  }
  // The last batch's log too, so no later commit or closing copies it.
  (void)db::copy_log_into_store(*conn);
  return counts;
}

std::expected<int64_t, std::string> discard_unfinished_imports(const std::string& db_path) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("discard_unfinished_imports: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) {
    return std::unexpected("discard_unfinished_imports: ensure_tables failed: " + made.error());
  }
  std::lock_guard one_writer(timeline_writer());
  auto discarded = discard_pending_rows(*conn);
  if (!discarded) return std::unexpected("discard_unfinished_imports: " + discarded.error());
  return *discarded;
}

std::expected<std::vector<BenchmarkEvent>, std::string> list_events(const std::string& db_path,
                                                                    const EventFilter& filter) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("list_events: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("list_events: ensure_tables failed: " + made.error());
  std::string sql(kListColumns);
  std::vector<const std::string*> values;
  auto add = [&](const std::optional<std::string>& value, std::string_view clause) {
    if (!value) return;
    values.push_back(&*value);
    sql += fmt::format(fmt::runtime(clause), values.size());
  };
  add(filter.ip_id, " AND ip_id = ?{}");
  add(filter.layer, " AND layer = ?{}");
  add(filter.from_date, " AND event_date >= ?{}");
  add(filter.to_date, " AND event_date <= ?{}");
  sql += " ORDER BY event_date ASC, id ASC";
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected("list_events: prepare failed: " + stmt.error().message());
  for (size_t i = 0; i < values.size(); ++i) stmt->bind(static_cast<int>(i + 1), *values[i]);
  std::vector<BenchmarkEvent> out;
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected((first ? "list_events: query_map failed: " : "list_events: row decode failed: ") +
                             row.error().message());
    }
    first = false;
    if (!*row) break;
    auto event = read_event_row(*stmt);
    if (!event) return std::unexpected("list_events: row decode failed: " + event.error().message());
    out.push_back(std::move(*event));
  }
  return out;
}

std::expected<int64_t, std::string> count_events(const std::string& db_path) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("count_events: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("count_events: ensure_tables failed: " + made.error());
  auto stmt = conn->prepare(fmt::format("SELECT COUNT(*) FROM benchmark_timeline_events WHERE {}", kFinishedImportsOnly));
  if (!stmt) return std::unexpected("count_events: query failed: " + stmt.error().message());
  auto row = stmt->step();
  if (!row) return std::unexpected("count_events: query failed: " + row.error().message());
  if (!*row) return std::unexpected(std::string("count_events: query failed: Query returned no rows"));
  return stmt->column_int(0);
}

}  // namespace quil::benchmark
