#include "verticals/signals_cache.hpp"

#include "db/sqlite.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::verticals {
namespace {

constexpr std::string_view kReadCacheSql =
    "SELECT signals_json, fetched_at FROM external_signal_cache\n"
    "WHERE vertical = ?1 AND topic = ?2";

constexpr std::string_view kWriteCacheSql =
    "INSERT INTO external_signal_cache (vertical, topic, signals_json, fetched_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(vertical, topic) DO UPDATE SET\n"
    "  signals_json = excluded.signals_json,\n"
    "  fetched_at   = excluded.fetched_at";

}  // namespace

int64_t unix_secs(util::SystemTime t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

std::optional<std::vector<signals::ExternalSignal>> read_cache(const std::string& db_path, std::string_view vertical,
                                                               std::string_view topic, int64_t max_age_secs,
                                                               int64_t now_secs) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(kReadCacheSql);
  if (!stmt) return std::nullopt;
  stmt->bind_all(vertical, topic);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  db::RowReader r(*stmt);
  std::string json = r.text(0);
  const int64_t fetched_at = r.integer(1);
  if (r.failed()) return std::nullopt;
  // Signed arithmetic: a stamp in the future gives a negative, fresh age.
  if (now_secs - fetched_at > max_age_secs) return std::nullopt;
  auto signals = signals::read_signals(json);
  if (!signals) return std::nullopt;
  return std::move(*signals);
}

std::expected<void, std::string> write_cache(const std::string& db_path, std::string_view vertical,
                                             std::string_view topic,
                                             const std::vector<signals::ExternalSignal>& signals, int64_t now_secs) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::unexpected("open: " + conn.error().message());
  std::string json;
  try {
    json = signals::signals_json(signals);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize: ") + e.what());
  }
  auto written = conn->execute(kWriteCacheSql, vertical, topic, json, now_secs);
  if (!written) return std::unexpected("upsert: " + written.error().message());
  return {};
}

std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> cached_external_signals(
    const std::string& db_path, const Vertical& vertical, std::string_view topic, std::optional<int64_t> max_age_secs,
    const signals::Clock& now) {
  const std::string name(vertical.name());
  if (auto hit = read_cache(db_path, name, topic, max_age_secs.value_or(kSignalCacheMaxAgeSecs), unix_secs(now()))) {
    util::logger("quil::verticals")
        ->info("signals cache HIT vertical={} topic={} count={}", name, util::escape_for_log(topic), hit->size());
    return std::move(*hit);
  }
  auto gathered = vertical.gather(topic);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  // An answer a source was cut out of is not kept: the next ask tries
  // every source again instead of serving what is missing for an hour.
  if (!gathered->signals.empty() && gathered->whole) {
    if (auto written = write_cache(db_path, name, topic, gathered->signals, unix_secs(now())); !written) {
      util::logger("quil::verticals")->warn("signals cache write failed: {}", util::escape_for_log(written.error()));
    }
  }
  return std::move(gathered->signals);
}

}  // namespace quil::verticals
