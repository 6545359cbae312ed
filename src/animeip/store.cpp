#include "animeip/store.hpp"

#include <array>
#include <map>

#include <fmt/format.h>

#include "sentinel/store.hpp"
#include "sentinel/titles.hpp"
#include "util/text_case.hpp"
#include "util/time.hpp"

namespace quil::animeip {
namespace {

constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS ip_timeline_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL,"
    " ip_id TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " event_date TEXT NOT NULL,"
    " payload_json TEXT,"
    " source TEXT,"
    " source_url TEXT,"
    " recorded_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS idx_ip_timeline_events_range ON ip_timeline_events (user_id, ip_id, event_date DESC);"
    "CREATE TABLE IF NOT EXISTS sns_buzz_metrics ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL,"
    " ip_id TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " bucket_date TEXT NOT NULL,"
    " mention_count INTEGER NOT NULL,"
    " reach_estimate INTEGER,"
    " sentiment_score REAL,"
    " recorded_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS idx_buzz_metrics_range ON sns_buzz_metrics (user_id, ip_id, bucket_date DESC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_buzz_metrics_unique ON sns_buzz_metrics (user_id, ip_id, source, bucket_date);";

struct Group {
  EventType type;
  std::array<std::string_view, 4> words;
};
constexpr std::array<Group, 6> kGroups = {{
    {EventType::PvPublish, {"pv", "trailer", "予告", "ティザー"}},
    {EventType::BroadcastStart, {"放送開始", "初回", "premiere", "debut"}},
    {EventType::MangaVolume, {"発売", "巻", "release", "comic"}},
    {EventType::MovieRelease, {"劇場版", "映画", "movie", "film"}},
    {EventType::EventAppearance, {"イベント", "expo", "convention", "ステージ"}},
    {EventType::LicenseAnnounce, {"ライセンス", "配信権", "license", "simulcast"}},
}};

std::expected<db::Connection, std::string> open_tracker(const std::string& db_path, std::string_view op) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::unexpected(fmt::format("{}: open DB failed: {}", op, conn.error().message()));
  if (auto made = ensure_tables(*conn); !made) {
    return std::unexpected(fmt::format("{}: ensure_tables failed: {}", op, made.error().message()));
  }
  return std::move(*conn);
}

std::expected<std::string, std::string> lower_bound(std::string_view op, uint32_t days) {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const auto back = hours(24) * static_cast<int64_t>(days);
  // Far past the representable range (about 292 years of nanoseconds).
  if (back > duration_cast<hours>(now.time_since_epoch()) + hours(24 * 365 * 200)) {
    return std::unexpected(fmt::format("{}: days {} out of range", op, days));
  }
  return util::to_rfc3339(now - duration_cast<nanoseconds>(back));
}

std::string_view source_of_kind(std::string_view kind) {
  if (kind == "youtube_video" || kind == "youtube_channel") return "youtube";
  return kind;
}

}  // namespace

db::Result<void> ensure_tables(db::Connection& conn) { return conn.exec_batch(kTables); }

std::optional<EventType> event_type_of_title(std::string_view title) {
  const std::string lower = util::unicode_lower(title);
  for (const Group& g : kGroups) {
    for (std::string_view w : g.words) {
      if (lower.find(w) != std::string::npos) return g.type;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> record_buzz(const std::string& db_path, std::string_view user_id,
                                             const BuzzMetric& m) {
  auto conn = open_tracker(db_path, "record_buzz");
  if (!conn) return std::unexpected(conn.error());
  std::optional<int64_t> reach;
  if (m.reach_estimate) reach = static_cast<int64_t>(*m.reach_estimate);  // the same bits, read back alike
  auto done = conn->execute(
      "INSERT INTO sns_buzz_metrics (user_id, ip_id, source, bucket_date, mention_count, reach_estimate, sentiment_score)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (user_id, ip_id, source, bucket_date) DO UPDATE SET"
      " mention_count = excluded.mention_count, reach_estimate = excluded.reach_estimate,"
      " sentiment_score = excluded.sentiment_score, recorded_at = datetime('now')",
      user_id, m.ip_id, m.source, m.bucket_date, static_cast<int64_t>(m.mention_count), reach, m.sentiment_score);
  if (!done) return std::unexpected("record_buzz: upsert failed: " + done.error().message());
  return {};
}

std::expected<int64_t, std::string> record_event(const std::string& db_path, std::string_view user_id,
                                                 const TimelineEvent& e) {
  auto conn = open_tracker(db_path, "record_event");
  if (!conn) return std::unexpected(conn.error());
  auto done = conn->execute(
      "INSERT INTO ip_timeline_events (user_id, ip_id, event_type, title, event_date, payload_json, source, source_url)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      user_id, e.ip_id, event_type_name(e.event_type), e.title, e.event_date, e.payload_json, e.source, e.source_url);
  if (!done) return std::unexpected("record_event: insert failed: " + done.error().message());
  return conn->last_insert_rowid();
}

namespace {

// The rows of one title's range in order, each read by read_row; a failed
// step is "<op>: query failed" before the first row and "<op>: row decode
// failed" after it.
template <typename T, typename ReadRow>
std::expected<std::vector<T>, std::string> fetch_range(const std::string& db_path, std::string_view op,
                                                       std::string_view sql, std::string_view user_id,
                                                       std::string_view ip_id, std::string_view from,
                                                       std::string_view to, ReadRow read_row) {
  auto conn = open_tracker(db_path, op);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(std::string(sql));
  if (!stmt) return std::unexpected(fmt::format("{}: prepare failed: {}", op, stmt.error().message()));
  stmt->bind_all(user_id, ip_id, from, to, sentinel::tracker_slug_of(ip_id));
  std::vector<T> out;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(fmt::format("{}: {} failed: {}", op, first ? "query" : "row decode", row.error().message()));
    }
    if (!*row) break;
    db::RowReader r(*stmt);
    T item = read_row(*stmt, r);
    if (r.failed()) return std::unexpected(fmt::format("{}: row decode failed: {}", op, r.error().message()));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::expected<std::vector<BuzzMetric>, std::string> fetch_buzz_range(const std::string& db_path,
                                                                      std::string_view user_id, std::string_view ip_id,
                                                                      std::string_view from, std::string_view to) {
  return fetch_range<BuzzMetric>(
      db_path, "fetch_buzz_range",
      // One row a (source, day): the user's own over the local one, the
      // title's id over the slug it was once stored under.
      "SELECT ?2, source, bucket_date, mention_count, reach_estimate, sentiment_score FROM ("
      "SELECT *, ROW_NUMBER() OVER (PARTITION BY source, bucket_date"
      " ORDER BY user_id = ?1 DESC, ip_id = ?2 DESC) AS pick FROM sns_buzz_metrics"
      " WHERE user_id IN (?1, 'local') AND ip_id IN (?2, ?5) AND bucket_date >= ?3 AND bucket_date <= ?4)"
      " WHERE pick = 1 ORDER BY bucket_date ASC",
      user_id, ip_id, from, to, [](db::Statement& stmt, db::RowReader& r) {
        BuzzMetric m;
        m.ip_id = r.text(0);
        m.source = r.text(1);
        m.bucket_date = r.text(2);
        m.mention_count = static_cast<uint32_t>(r.integer(3));
        if (!stmt.is_null(4)) m.reach_estimate = static_cast<uint64_t>(r.integer(4));
        if (!stmt.is_null(5)) m.sentiment_score = r.real(5);
        return m;
      });
}

std::expected<std::vector<TimelineEvent>, std::string> fetch_events_range(const std::string& db_path,
                                                                          std::string_view user_id,
                                                                          std::string_view ip_id, std::string_view from,
                                                                          std::string_view to) {
  return fetch_range<TimelineEvent>(
      db_path, "fetch_events_range",
      // The user's events and the local ones, under the title's id or the
      // slug it was once stored under; an event (type, day, title) that
      // the user holds too, or holds under the id too, comes once.
      "SELECT id, ?2, event_type, title, event_date, payload_json, source, source_url FROM ip_timeline_events e"
      " WHERE user_id IN (?1, 'local') AND ip_id IN (?2, ?5) AND event_date >= ?3 AND event_date <= ?4"
      " AND NOT EXISTS (SELECT 1 FROM ip_timeline_events u WHERE u.user_id IN (?1, 'local') AND u.ip_id IN (?2, ?5)"
      " AND u.event_type = e.event_type AND u.event_date = e.event_date AND u.title = e.title"
      " AND ((u.user_id = ?1 AND e.user_id <> ?1) OR (u.user_id = e.user_id AND u.ip_id = ?2 AND e.ip_id <> ?2)))"
      " ORDER BY event_date ASC",
      user_id, ip_id, from, to, [](db::Statement&, db::RowReader& r) {
        TimelineEvent e;
        e.id = r.integer(0);
        e.ip_id = r.text(1);
        e.event_type = parse_event_type(r.text(2)).value_or(EventType::Other);
        e.title = r.text(3);
        e.event_date = r.text(4);
        e.payload_json = r.opt_text(5);
        e.source = r.opt_text(6);
        e.source_url = r.opt_text(7);
        return e;
      });
}

std::expected<uint32_t, std::string> aggregate_sentinel_to_buzz(const std::string& db_path, std::string_view user_id,
                                                                std::string_view ip_id, std::string_view topic,
                                                                uint32_t days) {
  constexpr std::string_view op = "aggregate_sentinel_to_buzz";
  auto conn = open_tracker(db_path, op);
  if (!conn) return std::unexpected(conn.error());
  auto since = lower_bound(op, days);
  if (!since) return std::unexpected(since.error());
  auto groups = sentinel::topic_signal_day_counts(db_path, user_id, topic, *since);
  if (!groups) {
    const sentinel::SentinelError& e = groups.error();
    return std::unexpected(fmt::format("{}: {} failed: {}", op, e.step == "prepare" ? "prepare" : "query", e.detail));
  }
  std::map<std::pair<std::string, std::string>, int64_t> sums;
  for (const auto& g : *groups) sums[{std::string(source_of_kind(g.signal_kind)), g.day}] += g.count;
  if (auto gone = conn->execute(
          "DELETE FROM sns_buzz_metrics WHERE user_id = ?1 AND ip_id = ?2 AND source IN ('youtube_channel', 'youtube_video')",
          user_id, ip_id);
      !gone) {
    return std::unexpected(fmt::format("{}: cleanup failed: {}", op, gone.error().message()));
  }
  uint32_t written = 0;
  for (const auto& [key, count] : sums) {
    auto done = conn->execute(
        "INSERT INTO sns_buzz_metrics (user_id, ip_id, source, bucket_date, mention_count, reach_estimate, sentiment_score)"
        " VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL) ON CONFLICT (user_id, ip_id, source, bucket_date) DO UPDATE SET"
        " mention_count = excluded.mention_count",
        user_id, ip_id, key.first, key.second, count);
    if (!done) return std::unexpected(fmt::format("{}: upsert failed: {}", op, done.error().message()));
    ++written;
  }
  return written;
}

std::expected<uint32_t, std::string> extract_timeline_events_from_sentinel(const std::string& db_path,
                                                                           std::string_view user_id,
                                                                           std::string_view ip_id,
                                                                           std::string_view topic, uint32_t days) {
  constexpr std::string_view op = "extract_timeline_events";
  auto conn = open_tracker(db_path, op);
  if (!conn) return std::unexpected(conn.error());
  auto since = lower_bound(op, days);
  if (!since) return std::unexpected(since.error());
  auto signals = sentinel::topic_signals_since(db_path, user_id, topic, *since, 200);
  if (!signals) {
    const sentinel::SentinelError& e = signals.error();
    return std::unexpected(fmt::format("{}: {} failed: {}", op, e.step == "prepare" ? "prepare" : "query", e.detail));
  }
  uint32_t added = 0;
  for (const sentinel::Signal& s : *signals) {
    auto type = event_type_of_title(s.title);
    if (!type) continue;
    const std::string date = s.captured_at.substr(0, std::min<size_t>(10, s.captured_at.size()));
    const std::string_view type_name = event_type_name(*type);
    if (auto check = conn->prepare(
            "SELECT 1 FROM ip_timeline_events WHERE user_id = ?1 AND ip_id = ?2 AND event_type = ?3 AND event_date = ?4 LIMIT 1")) {
      check->bind_all(user_id, ip_id, type_name, date);
      if (auto row = check->step(); row && *row) continue;
    }
    auto done = conn->execute(
        "INSERT INTO ip_timeline_events (user_id, ip_id, event_type, title, event_date, payload_json, source, source_url)"
        " VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7)",
        user_id, ip_id, type_name, s.title, date, s.signal_kind, s.url);
    if (!done) return std::unexpected(fmt::format("{}: insert failed: {}", op, done.error().message()));
    ++added;
  }
  return added;
}

}  // namespace quil::animeip
