// The Sentinel's crawl runs: one run walks every watch of one user once and
// stores what the sources say in sentinel_signals.
//
//   topic watches      the watch's vertical gathers signals about the title
//                      (titles of the built-in profile table with a native
//                      channel are read from YouTube instead: the channel
//                      and its 5 newest uploads);
//   subreddit watches  up to 5,000 posts of the community from its listings
//                      ("reddit-post"), one "reddit-post-update" a UTC day for
//                      a post already held, and the comment trees of the
//                      first ten posts ("reddit-comment-full").
// Every row of a run carries the run's capture time. Rows are written a
// page at a time, each page in one transaction on a connection of the
// crawl's own; a busy store slows a run, never fails it. A failing source
// or watch is logged and skipped; a storage failure ends the run (rows
// already written stay).
//
// A source item without a title of its own is kept once per post, not once
// per kind: its title is taken from the start of its text, else its
// address, else the topic.
//
// Runs block their thread for their requests and pauses; the hourly task
// (one run for each owner that has watches: "local" and every user who
// signed in and added some) and sentinel_run_now run them off the page
// commands' lane. Two runs may
// overlap: the de-duplication key makes each row land once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentinel/store.hpp"
#include "signals/pullpush.hpp"
#include "signals/reddit.hpp"
#include "signals/signal.hpp"
#include "signals/youtube.hpp"
#include "util/retry.hpp"

namespace quil::security {
class KeyManager;
}
namespace quil::util {
class WorkLane;
}

namespace quil::sentinel {

// A vertical's signals about a topic: the list, possibly empty, or its error.
using TopicGatherer = std::function<std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError>(
    std::string_view vertical, std::string_view topic)>;

// What a run talks to; tests point every client at loopback fakes.
struct CrawlSources {
  TopicGatherer topic_signals;
  std::function<signals::RedditClient()> reddit;
  std::function<signals::PullPushClient()> pullpush;
  std::function<std::optional<signals::YouTubeClient>()> youtube;
  util::Sleeper sleep = util::sleep_for_real;
};

// The application's sources: clients built from the environment and the
// secret store handed (may be null; copied at each use so a key set later
// is seen). The topic gatherer resolves the watch's vertical anew for each
// call and asks it for the title's signals over every source it has, on
// the lane handed (null, or a getter answering null: a lane of the
// vertical's own); a vertical it does not know is the error "unknown
// vertical: <name>".
CrawlSources default_sources(std::function<std::optional<security::KeyManager>()> keys,
                             std::function<std::shared_ptr<util::WorkLane>()> lane = nullptr);

// One row of the built-in profile table.
struct IpProfile {
  std::string_view slug;
  std::string_view display_title;
  std::optional<std::string_view> youtube_handle;
  std::optional<std::string_view> youtube_channel_id;
  bool native_youtube = false;
};
// The row whose display title equals topic byte for byte.
const IpProfile* profile_for_topic(std::string_view topic);

// The native crawl of a profile: its channel ("youtube_channel") and up to
// 5 uploads ("youtube_video"). Errors (source kind): "YOUTUBE_API_KEY not
// set — cannot crawl YoutubeNative IP", "fetch_channel_with_videos: {}".
SentinelResult<std::vector<signals::ExternalSignal>> crawl_youtube_native(const CrawlSources& sources,
                                                                          const IpProfile& profile);

// One subreddit watch; the rows added ("reddit-post" and comments; updates
// are not counted). Errors: "open: {}", "prepare posts: {}", "prepare
// post-update: {}", "insert post: {}", "open comments: {}", "prepare
// comments: {}", "insert comment: {}".
SentinelResult<uint32_t> run_once_subreddit(const CrawlSources& sources, const std::string& db_path,
                                            std::string_view user_id, std::string_view captured_at,
                                            const Watch& watch);

// Every watch of the user, once; the rows added.
SentinelResult<uint32_t> run_once(const CrawlSources& sources, const std::string& db_path, std::string_view user_id);

// The rows a topic signal becomes (title, body, url, language, kind).
NewSignal topic_row(const signals::ExternalSignal& signal);

}  // namespace quil::sentinel
