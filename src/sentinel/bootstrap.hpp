// The local subreddit watches: at each start with local crawling on, the
// built-in titles whose community has at least 500 subscribers and is not
// yet watched become "subreddit" watches of user "local" in "anime-ip",
// and each new watch is back-filled at once with up to 5,000 older posts
// from the PullPush archive ("reddit-post" rows, the same key as the live
// crawl's, so neither stores a post the other has).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sentinel/crawl.hpp"

namespace quil::sentinel {

// Walks the title list; spawn starts each back-fill without waiting. Never
// fails: every failure is one log line.
void bootstrap_subreddit_watches(const CrawlSources& sources, const std::string& db_path,
                                 const std::function<void(std::function<void()>)>& spawn);

// The archive's posts of one subreddit into the watch; the rows added.
// Errors: the archive's ("pullpush req: {}", "pullpush HTTP {}", "pullpush
// parse: {}"; nothing stored), "open: {}", "prepare pullpush insert: {}",
// "insert pullpush post: {}".
SentinelResult<uint32_t> backfill_subreddit_via_pullpush(const CrawlSources& sources, const std::string& db_path,
                                                         std::string_view user_id, std::string_view vertical,
                                                         std::string_view subreddit, int64_t watch_id,
                                                         size_t max_posts);

}  // namespace quil::sentinel
