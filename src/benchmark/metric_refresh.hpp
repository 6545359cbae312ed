// The timeline's figures brought up to date from their sources: for every
// event whose link is a YouTube video its view count, a Reddit post its
// score, a TikTok video its like count, written back into the event's
// metric_value and metric_type ("youtube_views", "reddit_upvotes",
// "tiktok_likes"; the type is always replaced). One pass answers a report
// of what it updated, skipped and failed.
//
// Skipped: an empty link, a link on no known platform, a YouTube link
// while no YouTube key is configured, a source that answered without a
// usable figure. Failed (one line each in errors, in processing order):
//   "id=<id> (<link>): <why>"   the source failed; a status outside 2xx is
//                               a failure with its status line, e.g.
//                               "YouTube API request failed: HTTP 403
//                               Forbidden: {...}", never a skip
//   "id=<id>: DB update failed: update_metric: open DB: ..." / "...: execute: ..."
// The source texts: "YouTube API request failed: {}", "YouTube API JSON
// parse failed: {}", "Reddit API request failed: {}", "Reddit API JSON
// parse failed: {}", or the TikTok client's own text. The YouTube key
// travels only in a header and never appears in a text.
//
// Links come from an imported file, so a Reddit or TikTok link is read
// only when it lies on that platform's site (https in production) and
// only through the outbound guard; any other is a failure naming why.
//
// Every fetched event is followed by a pause of 200 ms. The pass opens a
// connection of its own to load the events and one per update. Blocking;
// any thread (the command runs it on the task runtime).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/reddit.hpp"
#include "signals/tiktok.hpp"
#include "signals/youtube.hpp"
#include "util/json.hpp"
#include "util/retry.hpp"

namespace quil::benchmark {

inline constexpr std::chrono::milliseconds kRefreshPause{200};

struct RefreshReport {
  uint64_t updated = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
  std::vector<std::string> errors;
};

// {updated, skipped, failed, errors}.
OrderedJson to_json(const RefreshReport& report);

struct RefreshableEvent {
  int64_t id = 0;
  std::string source_url;
};

// A figure read from a source.
struct Figure {
  int64_t value = 0;
  std::string metric_type;
};
// An error text, no figure, or a figure.
using FetchOutcome = std::expected<std::optional<Figure>, std::string>;

// What a pass asks: the YouTube client when a key is configured, the
// Reddit client, a TikTok client made afresh for each TikTok event, and
// the pause between events.
struct RefreshSources {
  std::optional<signals::YouTubeClient> youtube;
  signals::RedditClient reddit;
  std::function<signals::TikTokClient()> tiktok = [] { return signals::TikTokClient(); };
  util::Sleeper sleep = util::sleep_for_real;
};

// The sources of the environment and the secret store (keys may be null).
RefreshSources refresh_sources_from_env(const security::KeyManager* keys);

// The whole pass over the events of ip_id (all when absent). Errors that
// end it before any event is touched: those of load_refreshable_events.
std::expected<RefreshReport, std::string> run_refresh(const std::string& db_path, const std::optional<std::string>& ip_id,
                                                      const RefreshSources& sources);

// id and source_url of the events with a non-empty link (of ip_id when
// given), oldest date first; unreadable rows dropped. Errors:
// "load_refreshable_events: open DB: {}", "...: ensure_tables: {}", "...:
// prepare: {}", "...: query: {}".
std::expected<std::vector<RefreshableEvent>, std::string> load_refreshable_events(
    const std::string& db_path, const std::optional<std::string>& ip_id);

// "youtube" (a watch page or a short link), "reddit" (a subreddit's page),
// "tiktok", or "unknown"; by substring, in that order. The Reddit and
// TikTok sites configured for the clients count besides the public ones.
std::string_view detect_platform(std::string_view url);

// The id after the first "v=", else after the short-link domain: its
// leading run of letters, digits, "-" and "_" (possibly empty); none when
// neither is in the link.
std::optional<std::string> extract_youtube_video_id(std::string_view url);

FetchOutcome fetch_youtube_views(const signals::YouTubeClient& client, std::string_view url);
FetchOutcome fetch_reddit_score(const signals::RedditClient& client, std::string_view url);
FetchOutcome fetch_tiktok_likes(const signals::TikTokClient& client, std::string_view url);

// Sets metric_value and metric_type of the event; an id that is gone is no
// error. "update_metric: open DB: {}", "update_metric: execute: {}".
std::expected<void, std::string> update_metric(const std::string& db_path, int64_t event_id, int64_t value,
                                               std::string_view metric_type);

}  // namespace quil::benchmark
