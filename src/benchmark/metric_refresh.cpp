#include "benchmark/metric_refresh.hpp"

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "signals/social.hpp"
#include "util/json_fields.hpp"

namespace quil::benchmark {
namespace {

constexpr std::string_view kYouTubeWatch = "youtube.com/watch";
constexpr std::string_view kYouTubeShort = "youtu.be/";
constexpr std::string_view kRedditSubreddit = "reddit.com/r/";
constexpr std::string_view kTikTokSite = "tiktok.com/";

bool refresh_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The site of a client's configured base as a link names it ("127.0.0.1:4711/rd"
// for a test's stand-in); empty when the variable is unusable.
std::string refresh_configured_site(std::string_view env, std::string_view fallback) {
  const signals::SourceAddress address = signals::SourceAddress::from_env(env, fallback);
  if (address.error) return {};
  return signals::site_domain(address.base);
}

// text with prefix replaced by replacement, when it starts with prefix.
std::optional<std::string> refresh_reword(std::string_view text, std::string_view prefix,
                                          std::string_view replacement) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return std::string(replacement) + std::string(text.substr(prefix.size()));
}

std::string youtube_failure(const signals::VerticalError& e) {
  if (auto t = refresh_reword(e.text, "youtube videos parse: ", "YouTube API JSON parse failed: ")) return *t;
  if (auto t = refresh_reword(e.text, "youtube videos http ", "YouTube API request failed: HTTP ")) return *t;
  return "YouTube API request failed: " + e.text;
}

std::string reddit_failure(const signals::SourceError& e) {
  if (auto t = refresh_reword(e.text, "reddit post parse: ", "Reddit API JSON parse failed: ")) return *t;
  if (auto t = refresh_reword(e.text, "reddit post HTTP ", "Reddit API request failed: HTTP ")) return *t;
  if (auto t = refresh_reword(e.text, "reddit post request: ", "Reddit API request failed: ")) return *t;
  return "Reddit API request failed: " + e.text;
}

bool youtube_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

OrderedJson to_json(const RefreshReport& report) {
  return QUIL_JSON_FIELDS(report, updated, skipped, failed, errors);
}

RefreshSources refresh_sources_from_env(const security::KeyManager* keys) {
  return RefreshSources{.youtube = signals::YouTubeClient::from_env(keys),
                        .reddit = signals::RedditClient::from_env(keys)};
}

std::string_view detect_platform(std::string_view url) {
  if (refresh_contains(url, kYouTubeWatch) || refresh_contains(url, kYouTubeShort)) return "youtube";
  const std::string reddit = refresh_configured_site(signals::kRedditBaseEnv, signals::kRedditDefaultBase);
  if (refresh_contains(url, kRedditSubreddit) || (!reddit.empty() && refresh_contains(url, reddit + "/r/"))) {
    return "reddit";
  }
  const std::string tiktok = refresh_configured_site(signals::kTikTokBaseEnv, signals::kTikTokWebDefaultBase);
  if (refresh_contains(url, kTikTokSite) || (!tiktok.empty() && refresh_contains(url, tiktok + "/"))) return "tiktok";
  return "unknown";
}

std::optional<std::string> extract_youtube_video_id(std::string_view url) {
  std::string_view rest;
  if (const size_t at = url.find("v="); at != std::string_view::npos) {
    rest = url.substr(at + 2);
  } else if (const size_t s = url.find(kYouTubeShort); s != std::string_view::npos) {
    rest = url.substr(s + kYouTubeShort.size());
  } else {
    return std::nullopt;
  }
  size_t n = 0;
  while (n < rest.size() && youtube_id_char(rest[n])) ++n;
  return std::string(rest.substr(0, n));
}

FetchOutcome fetch_youtube_views(const signals::YouTubeClient& client, std::string_view url) {
  const std::optional<std::string> id = extract_youtube_video_id(url);
  if (!id) return std::optional<Figure>();
  auto count = client.fetch_view_count(*id);
  if (!count) return std::unexpected(youtube_failure(count.error()));
  if (!*count) return std::optional<Figure>();
  return Figure{**count, "youtube_views"};
}

FetchOutcome fetch_reddit_score(const signals::RedditClient& client, std::string_view url) {
  auto score = client.fetch_post_score(url);
  if (!score) return std::unexpected(reddit_failure(score.error()));
  if (!*score) return std::optional<Figure>();
  return Figure{**score, "reddit_upvotes"};
}

FetchOutcome fetch_tiktok_likes(const signals::TikTokClient& client, std::string_view url) {
  auto stats = client.fetch_video_stats(url);
  if (!stats) return std::unexpected(stats.error().text);
  return Figure{stats->like_count, "tiktok_likes"};
}

std::expected<std::vector<RefreshableEvent>, std::string> load_refreshable_events(
    const std::string& db_path, const std::optional<std::string>& ip_id) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("load_refreshable_events: open DB: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("load_refreshable_events: ensure_tables: " + made.error());
  const std::string sql = fmt::format("SELECT id, source_url FROM benchmark_timeline_events WHERE source_url != '' AND {}", kFinishedImportsOnly) +
                          (ip_id ? " AND ip_id = ?1" : "") + " ORDER BY event_date ASC";
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected("load_refreshable_events: prepare: " + stmt.error().message());
  if (ip_id) stmt->bind(1, *ip_id);
  std::vector<RefreshableEvent> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("load_refreshable_events: query: " + row.error().message());
    if (!*row) break;
    db::RowReader r(*stmt);
    RefreshableEvent e{.id = r.integer(0), .source_url = r.text(1)};
    if (!r.failed()) out.push_back(std::move(e));
  }
  return out;
}

std::expected<void, std::string> update_metric(const std::string& db_path, int64_t event_id, int64_t value,
                                               std::string_view metric_type) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("update_metric: open DB: " + conn.error().message());
  auto done = conn->execute("UPDATE benchmark_timeline_events SET metric_value = ?1, metric_type = ?2 WHERE id = ?3",
                            value, metric_type, event_id);
  if (!done) return std::unexpected("update_metric: execute: " + done.error().message());
  return {};
}

std::expected<RefreshReport, std::string> run_refresh(const std::string& db_path, const std::optional<std::string>& ip_id,
                                                      const RefreshSources& sources) {
  auto events = load_refreshable_events(db_path, ip_id);
  if (!events) return std::unexpected(events.error());
  RefreshReport report;
  for (const RefreshableEvent& e : *events) {
    if (e.source_url.empty()) {
      ++report.skipped;
      continue;
    }
    const std::string_view platform = detect_platform(e.source_url);
    FetchOutcome outcome;
    if (platform == "youtube" && sources.youtube) {
      outcome = fetch_youtube_views(*sources.youtube, e.source_url);
    } else if (platform == "reddit") {
      outcome = fetch_reddit_score(sources.reddit, e.source_url);
    } else if (platform == "tiktok") {
      outcome = fetch_tiktok_likes(sources.tiktok(), e.source_url);
    } else {
      ++report.skipped;
      continue;
    }
    if (!outcome) {
      ++report.failed;
      report.errors.push_back(fmt::format("id={} ({}): {}", e.id, e.source_url, outcome.error()));
    } else if (!*outcome) {
      ++report.skipped;
    } else if (auto written = update_metric(db_path, e.id, (*outcome)->value, (*outcome)->metric_type); written) {
      ++report.updated;
    } else {
      ++report.failed;
      report.errors.push_back(fmt::format("id={}: DB update failed: {}", e.id, written.error()));
    }
    sources.sleep(kRefreshPause);
  }
  return report;
}

}  // namespace quil::benchmark
