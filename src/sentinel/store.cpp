#include "sentinel/store.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/json_fields.hpp"
#include "util/text_case.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "verticals/anime/anime_vertical.hpp"

namespace quil::sentinel {
namespace {

constexpr std::string_view kWatchColumns =
    "SELECT id, user_id, vertical, topic, enabled, created_at, COALESCE(watch_type, 'topic') FROM sentinel_watches";

constexpr std::string_view kSignalColumns =
    "SELECT id, user_id, watch_id, vertical, topic, signal_kind, title, body, url, captured_at, language"
    " FROM sentinel_signals";

constexpr std::string_view kInsertSignal =
    "INSERT OR IGNORE INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title, body, url,"
    " captured_at, language) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

SentinelResult<db::Connection> open_store(const std::string& db_path) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::unexpected(SentinelError::storage("open", conn.error()));
  return std::move(*conn);
}

db::Result<Watch> read_watch(const db::Statement& s) {
  Watch w;
  auto read = db::read_row(s, w.id, w.user_id, w.vertical, w.topic, w.enabled, w.created_at, w.watch_type);
  if (!read) return std::unexpected(read.error());
  return w;
}

db::Result<Signal> read_signal(const db::Statement& s) {
  Signal g;
  auto read = db::read_row(s, g.id, g.user_id, g.watch_id, g.vertical, g.topic, g.signal_kind, g.title, g.body, g.url,
                           g.captured_at, g.language);
  if (!read) return std::unexpected(read.error());
  return g;
}

// Every row of a prepared, bound statement; the first failure fails all.
template <class T, class Read>
SentinelResult<std::vector<T>> collect(db::Statement& stmt, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(SentinelError::storage("collect", row.error()));
    if (!*row) break;
    auto value = read(stmt);
    if (!value) return std::unexpected(SentinelError::storage("collect", value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

bool is_busy(const db::DbError& e) {
  const int primary = e.code & 0xff;
  return e.kind == db::DbError::Kind::Sqlite && (primary == 5 || primary == 6);  // SQLITE_BUSY, SQLITE_LOCKED
}

// Whether another user holds the watch id.
SentinelResult<bool> owned_by_other(db::Connection& conn, std::string_view user_id, int64_t watch_id,
                                    std::string_view step) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM sentinel_watches WHERE id = ?1 AND user_id NOT IN (?2, 'local')");
  if (!stmt) return std::unexpected(SentinelError::storage(step, stmt.error()));
  stmt->bind_all(watch_id, user_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(SentinelError::storage(step, row.error()));
  return *row && stmt->column_int(0) > 0;
}

SentinelError not_yours(int64_t watch_id) {
  return {SentinelError::Kind::NotPermitted, fmt::format("watch {} belongs to another user", watch_id)};
}

}  // namespace

std::string SentinelError::message() const {
  switch (kind) {
    case Kind::Storage:
      return "storage: " + text;
    case Kind::UnknownVertical:
      return "unknown vertical: " + text;
    case Kind::NotPermitted:
      return "not permitted: " + text;
    case Kind::Source:
      break;
  }
  return text;
}

SentinelError SentinelError::storage(std::string_view step, std::string_view detail) {
  return {Kind::Storage, fmt::format("{}: {}", step, detail), std::string(step), std::string(detail)};
}

SentinelError SentinelError::storage(std::string_view step, const db::DbError& error) {
  SentinelError failed = storage(step, error.message());
  failed.store_kind = db::error_kind(error);
  return failed;
}

SentinelError SentinelError::at_step(std::string_view other_step) const {
  SentinelError moved = storage(other_step, detail);
  moved.store_kind = store_kind;
  return moved;
}

ErrorKind error_kind(const SentinelError& error) {
  switch (error.kind) {
    case SentinelError::Kind::UnknownVertical:
      return ErrorKind::InvalidInput;
    case SentinelError::Kind::NotPermitted:
      return ErrorKind::NotPermitted;
    case SentinelError::Kind::Source:
      return ErrorKind::ServiceFailed;
    case SentinelError::Kind::Storage:
      return error.store_kind;
  }
  return ErrorKind::Other;
}

OrderedJson to_json(const Watch& w) {
  return QUIL_JSON_FIELDS(w, id, user_id, vertical, topic, enabled, created_at, watch_type);
}

OrderedJson to_json(const Signal& s) {
  return QUIL_JSON_FIELDS(s, id, user_id, watch_id, vertical, topic, signal_kind, title, body, url, captured_at,
                          language);
}

std::string now_text() { return util::now_rfc3339(); }

SentinelResult<Watch> add_watch(const std::string& db_path, std::string_view user_id, std::string_view vertical,
                                std::string_view topic, std::string_view watch_type) {
  if (!is_known_vertical(vertical)) return std::unexpected(SentinelError{SentinelError::Kind::UnknownVertical, std::string(vertical)});
  const std::string created_at = now_text();
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto inserted = conn->execute(
      "INSERT OR IGNORE INTO sentinel_watches (user_id, vertical, topic, enabled, created_at, watch_type)"
      " VALUES (?1, ?2, ?3, 1, ?4, ?5)",
      user_id, vertical, topic, created_at, watch_type);
  if (!inserted) return std::unexpected(SentinelError::storage("insert", inserted.error()));
  auto stmt = conn->prepare(std::string(kWatchColumns) + " WHERE user_id = ?1 AND vertical = ?2 AND topic = ?3");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(user_id, vertical, topic);
  auto row = stmt->step();
  if (!row) return std::unexpected(SentinelError::storage("select", row.error()));
  if (!*row) return std::unexpected(SentinelError::storage("select", db::DbError::no_rows().message()));
  auto watch = read_watch(*stmt);
  if (!watch) return std::unexpected(SentinelError::storage("select", watch.error()));
  return std::move(*watch);
}

SentinelResult<std::vector<Watch>> list_watches(const std::string& db_path, std::string_view user_id) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(std::string(kWatchColumns) + " WHERE user_id = ?1 ORDER BY created_at DESC");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind(1, user_id);
  return collect<Watch>(*stmt, read_watch);
}

SentinelResult<std::vector<Watch>> list_visible_watches(const std::string& db_path, std::string_view user_id) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(std::string(kWatchColumns) + " WHERE user_id IN (?1, 'local') ORDER BY created_at DESC");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind(1, user_id);
  return collect<Watch>(*stmt, read_watch);
}

SentinelResult<std::vector<std::string>> watch_owners(const std::string& db_path) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("SELECT DISTINCT user_id FROM sentinel_watches ORDER BY user_id <> 'local', user_id");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(SentinelError::storage("collect", row.error()));
    if (!*row) break;
    db::RowReader r(*stmt);
    std::string owner = r.text(0);
    if (r.failed()) return std::unexpected(SentinelError::storage("collect", r.error()));
    out.push_back(std::move(owner));
  }
  return out;
}

SentinelResult<void> toggle_watch(const std::string& db_path, std::string_view user_id, int64_t watch_id,
                                  bool enabled) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute("UPDATE sentinel_watches SET enabled = ?1 WHERE id = ?2 AND user_id IN (?3, 'local')",
                               int64_t{enabled ? 1 : 0}, watch_id, user_id);
  if (!changed) return std::unexpected(SentinelError::storage("update", changed.error()));
  if (*changed > 0) return {};
  auto other = owned_by_other(*conn, user_id, watch_id, "update");
  if (!other) return std::unexpected(other.error());
  if (*other) return std::unexpected(not_yours(watch_id));
  return {};
}

SentinelResult<void> remove_watch(const std::string& db_path, std::string_view user_id, int64_t watch_id) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute("DELETE FROM sentinel_watches WHERE id = ?1 AND user_id IN (?2, 'local')", watch_id, user_id);
  if (!changed) return std::unexpected(SentinelError::storage("delete", changed.error()));
  if (*changed > 0) return {};
  auto other = owned_by_other(*conn, user_id, watch_id, "delete");
  if (!other) return std::unexpected(other.error());
  if (*other) return std::unexpected(not_yours(watch_id));
  return {};
}

SentinelResult<int64_t> count_topic_watches(const std::string& db_path, std::string_view user_id,
                                            std::string_view vertical, std::string_view topic) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("SELECT COUNT(*) FROM sentinel_watches WHERE user_id = ?1 AND vertical = ?2 AND topic = ?3");
  if (!stmt) return 0;
  stmt->bind_all(user_id, vertical, topic);
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int(0);
}

SentinelResult<std::vector<Signal>> recent_signals_filtered(const std::string& db_path, std::string_view user_id,
                                                            uint32_t limit, const std::vector<std::string>& topics) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  std::string sql = std::string(kSignalColumns) + " WHERE user_id IN (?1, 'local')";
  if (!topics.empty()) {
    sql += " AND topic IN (";
    for (size_t i = 0; i < topics.size(); ++i) sql += fmt::format("{}?{}", i == 0 ? "" : ",", i + 3);
    sql += ")";
  }
  sql += " ORDER BY captured_at DESC LIMIT ?2";
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind(1, user_id).bind(2, static_cast<int64_t>(limit));
  for (size_t i = 0; i < topics.size(); ++i) stmt->bind(static_cast<int>(i + 3), topics[i]);
  return collect<Signal>(*stmt, read_signal);
}

SentinelResult<std::vector<Signal>> topic_signals_since(const std::string& db_path, std::string_view user_id,
                                                        std::string_view topic, std::string_view since,
                                                        uint32_t limit) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(std::string(kSignalColumns) +
                            " WHERE user_id IN (?1, 'local') AND topic = ?2 AND captured_at >= ?3 ORDER BY captured_at DESC LIMIT ?4");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(user_id, topic, since, static_cast<int64_t>(limit));
  std::vector<Signal> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(SentinelError::storage("query", row.error()));
    if (!*row) break;
    if (auto signal = read_signal(*stmt)) out.push_back(std::move(*signal));
  }
  return out;
}

SentinelResult<std::vector<KindDayCount>> topic_signal_day_counts(const std::string& db_path, std::string_view user_id,
                                                                  std::string_view topic, std::string_view since) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(
      "SELECT signal_kind, DATE(captured_at) AS d, COUNT(*) FROM sentinel_signals"
      " WHERE user_id IN (?1, 'local') AND topic = ?2 AND captured_at >= ?3 GROUP BY signal_kind, d");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(user_id, topic, since);
  std::vector<KindDayCount> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(SentinelError::storage("query", row.error()));
    if (!*row) break;
    db::RowReader r(*stmt);
    KindDayCount c{.signal_kind = r.text(0), .day = r.text(1), .count = r.integer(2)};
    if (!r.failed()) out.push_back(std::move(c));
  }
  return out;
}

SentinelResult<SignalBatchWriter> SignalBatchWriter::open(const std::string& db_path, Target target,
                                                          std::string_view prepare_step, util::Sleeper sleep) {
  auto conn = open_store(db_path);
  if (!conn) return std::unexpected(conn.error());
  SignalBatchWriter writer;
  writer.conn_ = std::make_unique<db::Connection>(std::move(*conn));
  if (auto stmt = writer.conn_->prepare_cached(kInsertSignal); !stmt) {
    return std::unexpected(SentinelError::storage(prepare_step, stmt.error()));
  }
  writer.target_ = std::move(target);
  writer.sleep_ = std::move(sleep);
  return writer;
}

SentinelResult<std::vector<bool>> SignalBatchWriter::try_page(const std::vector<NewSignal>& rows,
                                                              std::string_view insert_step, bool& busy) {
  busy = false;
  auto fail = [&](const db::DbError& e) -> std::unexpected<SentinelError> {
    busy = is_busy(e);
    return std::unexpected(SentinelError::storage(insert_step, e));
  };
  auto tx = db::Transaction::begin(*conn_);
  if (!tx) return fail(tx.error());
  std::vector<bool> added;
  added.reserve(rows.size());
  auto stmt = conn_->prepare_cached(kInsertSignal);
  if (!stmt) return fail(stmt.error());
  for (const NewSignal& row : rows) {
    (*stmt)->reset();
    (*stmt)->bind_all(target_.user_id, target_.watch_id, target_.vertical, row.topic.value_or(target_.topic), row.signal_kind, row.title,
                      row.body, row.url, target_.captured_at, row.language);
    if (auto done = (*stmt)->run(); !done) return fail(done.error());
    added.push_back(conn_->changes() > 0);
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return added;
}

// Without a watch id the unique key never matches, so the row's own link
// (or title, when it has none: an empty link names no post) decides
// whether it is stored already.
constexpr std::string_view kInsertBackfillSignal =
    "INSERT OR IGNORE INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title, body, url,"
    " captured_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9"
    " WHERE ?2 IS NOT NULL OR NOT EXISTS (SELECT 1 FROM sentinel_signals WHERE user_id = ?1 AND watch_id IS NULL"
    " AND vertical = ?3 AND topic = ?4 AND signal_kind = ?5"
    " AND CASE WHEN COALESCE(?8, '') = '' THEN COALESCE(url, '') = '' AND title = ?6 ELSE url = ?8 END)";

std::expected<BackfillSignalWriter, std::string> BackfillSignalWriter::open(const std::string& db_path,
                                                                             Target target) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::unexpected(conn.error().message());
  BackfillSignalWriter writer;
  writer.conn_ = std::make_unique<db::Connection>(std::move(*conn));
  writer.target_ = std::move(target);
  return writer;
}

std::expected<void, std::string> BackfillSignalWriter::prepare() {
  auto stmt = conn_->prepare_cached(kInsertBackfillSignal);
  if (!stmt) return std::unexpected(stmt.error().message());
  return {};
}

std::expected<int64_t, std::string> BackfillSignalWriter::insert(const BackfillSignal& row) {
  auto stmt = conn_->prepare_cached(kInsertBackfillSignal);
  if (!stmt) return std::unexpected(stmt.error().message());
  (*stmt)->bind_all(target_.user_id, target_.watch_id, target_.vertical, target_.topic, row.signal_kind, row.title,
                    row.body, row.url, row.captured_at);
  if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error().message());
  return conn_->changes();
}

SentinelResult<std::vector<bool>> SignalBatchWriter::write_page(const std::vector<NewSignal>& rows,
                                                                std::string_view insert_step) {
  // A page that met another writer's lock past the busy wait is tried
  // again from its start (it was rolled back whole), so a busy store slows
  // a crawl down but never fails it.
  constexpr int kBusyTries = 30;
  for (int attempt = 1;; ++attempt) {
    bool busy = false;
    auto written = try_page(rows, insert_step, busy);
    if (written || !busy || attempt == kBusyTries) return written;
    sleep_(std::chrono::milliseconds(200));
  }
}

namespace {

// A text that names something: a blank one (a feed item written with an
// empty <title>) names nothing, or every such item of a watch would share
// one key and all but the first would be dropped.
bool is_named(const nlohmann::json& v) {
  return v.is_string() && !util::trim_white_space(v.get_ref<const std::string&>()).empty();
}

// The title text a source item carries, if any.
const nlohmann::json* own_title(const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("title");
  if (it == value.end()) return nullptr;
  if (it->is_string()) return is_named(*it) ? &*it : nullptr;
  if (!it->is_object()) return nullptr;
  for (const char* key : {"english", "romaji", "native"}) {
    auto sub = it->find(key);
    if (sub != it->end() && is_named(*sub)) return &*sub;
  }
  return nullptr;
}

}  // namespace

std::string extract_title(const nlohmann::json& value, std::string_view fallback) {
  const nlohmann::json* title = own_title(value);
  return title != nullptr ? title->get<std::string>() : std::string(fallback);
}

bool has_own_title(const nlohmann::json& value) { return own_title(value) != nullptr; }

std::optional<std::string> extract_body(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"description", "summary"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::shared_ptr<const verticals::Vertical> resolve_vertical(std::string_view name) {
  return resolve_vertical(name, nullptr, nullptr);
}

bool is_known_vertical(std::string_view name) { return name == verticals::kAnimeVerticalName; }

std::shared_ptr<const verticals::Vertical> resolve_vertical(std::string_view name, const security::KeyManager* keys,
                                                            std::shared_ptr<util::WorkLane> lane) {
  if (!is_known_vertical(name)) return nullptr;
  return verticals::make_anime_vertical(keys, std::move(lane));
}

bool local_crawl_enabled() {
  const char* raw = std::getenv("QUIL_SENTINEL_LOCAL_CRAWL");
  if (raw == nullptr || !util::is_valid_utf8(raw)) return false;
  std::string text(util::trim_white_space(raw));
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

}  // namespace quil::sentinel
