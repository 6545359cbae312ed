// The historical back-fill: past posts about the six benchmark titles,
// fetched from seven sources (Reddit, YouTube, MyAnimeList through Jikan,
// AniList, TikTok, X through the Nitter mirrors, Instagram) and stored as
// rows of the Sentinel's signal table through the back-fill writers, for
// the local user "local" in the vertical "anime-ip". One run answers how
// many items it fetched and stored, per title and per source, and the
// failures it met.
//
// Order and limits per title: Reddit (every alias, 500 posts, 1 s after
// each), YouTube (every alias, ten half-year windows newest first, five
// pages of 50 each, 300 ms between pages; skipped without a key), then
// with the first alias the MyAnimeList forum, reviews and news, and the
// AniList reviews, threads and the comments of the first five threads
// (300 ms after each), then with the first two aliases TikTok (30 videos,
// 2 s after), X (50 posts, 1 s after) and Instagram (20 posts, 2 s after).
// The title's watch (sentinel_watches of "local", "anime-ip", its topic)
// goes on every row; without one the rows go without a watch.
//
// Failures of one search are entries in errors and the run goes on:
// "[<ip>/reddit/<alias>] ...", "[<ip>/youtube/<alias>] youtube bucket
// [<after>..<before>]: ...", "[<ip>/mal/search] ...", "[<ip>/mal] no MAL
// match for '<alias>'", "[<ip>/mal] ...", the same for anilist,
// "[<ip>/tiktok/<alias>] ...", "[<ip>/x-nitter/<alias>] ...",
// "[<ip>/instagram/<alias>] ...". A writer failing in a direct step ends
// the run with the writer's text (rows stored stay); "find_watch_id open:
// {}" ends it too.
//
// The run has a total deadline: once it has passed no further source step
// starts, nor a step's next alias, the entry "[historical_crawl] deadline
// of <n> s passed; stopped before <ip>/<source>" (or
// "<ip>/<source>/<alias>") is added and the report so far is the answer.
// Progress goes to the given callback before every source step.
//
// One request at a time, pauses through the sleeper; blocking, so the
// command runs it on the background lane.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/backfill_writers.hpp"
#include "benchmark/types.hpp"
#include "signals/anilist.hpp"
#include "signals/instagram.hpp"
#include "signals/jikan.hpp"
#include "signals/nitter.hpp"
#include "signals/reddit.hpp"
#include "signals/tiktok.hpp"
#include "signals/youtube.hpp"
#include "util/json.hpp"
#include "util/retry.hpp"

namespace quil::benchmark {

inline constexpr std::string_view kBackfillUser = "local";

// The search terms of a title, first its topic; none for any other id.
std::vector<std::string> aliases_for(std::string_view ip_id);

struct IpCrawlSummary {
  std::string ip_id;
  std::string topic;
  size_t fetched = 0;   // Reddit posts plus YouTube videos, before storing
  size_t inserted = 0;  // rows added, all seven sources
};

struct SourceCounts {
  size_t reddit = 0;
  size_t youtube = 0;
  size_t mal = 0;
  size_t anilist = 0;
  size_t tiktok = 0;
  size_t x_nitter = 0;
  size_t instagram = 0;
  size_t total() const { return reddit + youtube + mal + anilist + tiktok + x_nitter + instagram; }
};

struct HistoricalCrawlReport {
  size_t total_fetched = 0;
  size_t total_inserted = 0;
  SourceCounts per_source;
  std::vector<IpCrawlSummary> per_ip;
  std::vector<std::string> errors;
};

OrderedJson to_json(const HistoricalCrawlReport& report);

// The clients of one run.
struct CrawlClients {
  signals::RedditClient reddit;
  std::optional<signals::YouTubeClient> youtube;  // none without a key
  signals::MalClient mal;
  signals::AniListClient anilist;
  signals::TikTokClient tiktok;
  signals::InstagramClient instagram;
  signals::NitterClient nitter;
};

// The clients of the environment and the secret store (keys may be null).
CrawlClients crawl_clients_from_env(const security::KeyManager* keys);

// Where a run is: before the step `source` of the title at `title` (0-based)
// of `titles`, with the rows added so far.
struct CrawlProgress {
  size_t title = 0;
  size_t titles = 0;
  std::string ip_id;
  std::string source;  // "reddit", "youtube", "mal", "anilist", "tiktok", "x-nitter", "instagram"
  size_t inserted = 0;
};

OrderedJson to_json(const CrawlProgress& progress);

inline constexpr std::chrono::seconds kCrawlDeadline{45 * 60};

struct CrawlOptions {
  util::Sleeper sleep = util::sleep_for_real;
  signals::Clock now = signals::system_now;
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds deadline = kCrawlDeadline;
  std::function<void(const CrawlProgress&)> progress = [](const CrawlProgress&) {};
};

// The whole run over BENCHMARK_IPS.
std::expected<HistoricalCrawlReport, std::string> crawl_historical_all(const std::string& db_path,
                                                                       const CrawlClients& clients,
                                                                       const CrawlOptions& options = {});

// The watch of (user, vertical, topic), none when there is none or it
// cannot be read; an error only when the store cannot be opened:
// "find_watch_id open: {}".
std::expected<std::optional<int64_t>, std::string> find_watch_id(const std::string& db_path, std::string_view user_id,
                                                                 std::string_view vertical, std::string_view topic);

// The videos of one alias over ten windows of 180 days ending at now,
// newest first, at most five pages each; a failed page drops them all:
// "youtube bucket [<after>..<before>]: <error>".
std::expected<std::vector<signals::YouTubeHit>, std::string> crawl_youtube_buckets(
    const signals::YouTubeClient& client, std::string_view alias, const CrawlOptions& options = {});

// The rows MyAnimeList's forum, reviews and news add for the title; a
// list that cannot be fetched is skipped, a failing writer ends it.
WriteResult crawl_mal_for_id(const signals::MalClient& client, int64_t mal_id, const SignalContext& context);
// The rows of AniList's reviews, threads and the comments of the first
// five threads (300 ms after each thread).
WriteResult crawl_anilist_for_id(const signals::AniListClient& client, int64_t media_id, const SignalContext& context,
                                 const util::Sleeper& sleep = util::sleep_for_real);

}  // namespace quil::benchmark
