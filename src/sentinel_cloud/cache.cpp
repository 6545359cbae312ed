#include "sentinel_cloud/cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_fields.hpp"

namespace quil::sentinel_cloud {
namespace {

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO sentinel_signals_local_cache (cloud_id, workspace_id, vertical, topic, signal_kind, title, "
    "body, url, language, origin_user_id, captured_at, post_created_at, cloud_updated_at, pulled_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

std::unexpected<std::string> failed(std::string_view label, const db::DbError& e) {
  return std::unexpected(fmt::format("{}: {}", label, e.message()));
}

}  // namespace

OrderedJson to_json(const CachedSignal& s) {
  return QUIL_JSON_FIELDS(s, id, topic, signal_kind, title, body, url, language, captured_at, post_created_at);
}

std::expected<void, std::string> ensure_cache_indexes(db::Connection& conn) {
  // The duplicate rule on (workspace, kind, title, url) never matches a
  // missing url, so a re-read page stored its url-less rows again; the
  // cloud row's id tells those copies apart from distinct rows.
  auto done = conn.exec_batch(
      "DELETE FROM sentinel_signals_local_cache WHERE url IS NULL AND cloud_id IS NOT NULL AND id NOT IN "
      "(SELECT MIN(id) FROM sentinel_signals_local_cache WHERE url IS NULL AND cloud_id IS NOT NULL "
      "GROUP BY workspace_id, cloud_id) "
      "AND NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_sslc_cloud_row_no_url');"
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_sslc_cloud_row_no_url ON sentinel_signals_local_cache(workspace_id, "
      "cloud_id) WHERE url IS NULL;");
  if (!done) return std::unexpected(done.error().message());
  return {};
}

std::expected<uint64_t, std::string> upsert_cache(db::Connection& conn, std::string_view workspace_id,
                                                  std::span<const GlobalSignal> rows, std::string_view pulled_at) {
  auto stmt = conn.prepare(kInsert);
  if (!stmt) return failed("prepare cache insert", stmt.error());
  uint64_t inserted = 0;
  for (const GlobalSignal& r : rows) {
    stmt->reset();
    stmt->bind_all(r.id, workspace_id, r.vertical, r.topic, r.signal_kind, r.title, r.body, r.url, r.language,
                   r.origin_user_id, r.captured_at, r.post_created_at, r.updated_at, pulled_at);
    if (auto done = stmt->run(); !done) return failed("cache insert", done.error());
    inserted += static_cast<uint64_t>(conn.changes());
  }
  return inserted;
}

std::expected<int64_t, std::string> get_watermark(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view topic) {
  auto stmt = conn.prepare("SELECT last_cloud_id FROM sentinel_sync_watermark WHERE workspace_id = ?1 AND topic = ?2");
  if (!stmt) return failed("get watermark", stmt.error());
  stmt->bind_all(workspace_id, topic);
  auto row = stmt->step();
  if (!row) return failed("get watermark", row.error());
  if (!*row) return 0;
  auto value = stmt->required_int(0);
  if (!value) return failed("get watermark", value.error());
  return *value;
}

std::expected<void, std::string> set_watermark(db::Connection& conn, std::string_view workspace_id,
                                               std::string_view topic, int64_t value, std::string_view updated_at) {
  auto done = conn.execute(
      "INSERT INTO sentinel_sync_watermark (workspace_id, topic, last_cloud_id, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (workspace_id, topic) DO UPDATE SET last_cloud_id = excluded.last_cloud_id, "
      "updated_at = excluded.updated_at WHERE excluded.last_cloud_id > sentinel_sync_watermark.last_cloud_id",
      workspace_id, topic, value, updated_at);
  if (!done) return failed("set watermark", done.error());
  return {};
}

std::expected<std::vector<CachedSignal>, std::string> sentinel_cache_recent(const std::string& db_path,
                                                                            std::string_view workspace_id,
                                                                            std::optional<uint32_t> limit) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return failed("open db", conn.error());
  const int64_t effective = limit ? std::min(*limit, kMostRecent) : kDefaultRecentLimit;
  auto stmt = conn->prepare(
      "SELECT id, topic, signal_kind, title, body, url, language, captured_at, post_created_at "
      "FROM sentinel_signals_local_cache WHERE workspace_id = ?1 "
      "ORDER BY COALESCE(post_created_at, captured_at) DESC, id DESC LIMIT ?2");
  if (!stmt) return failed("prepare cache read", stmt.error());
  stmt->bind_all(workspace_id, effective);
  std::vector<CachedSignal> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(out.empty() ? "query cache" : "cache row", row.error());
    if (!*row) break;
    CachedSignal s;
    auto read = db::read_row(*stmt, s.id, s.topic, s.signal_kind, s.title, s.body, s.url, s.language, s.captured_at,
                             s.post_created_at);
    if (!read) return failed("cache row", read.error());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quil::sentinel_cloud
