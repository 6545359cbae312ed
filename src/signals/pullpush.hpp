// The PullPush archive client: the older posts of one subreddit from the
// PullPush archive of Reddit submissions, newest first, page by page.
//
// Each page is one GET, with the user agent "Quil/0.1 (overseas-sentinel
// via PullPush)" and a 20-second limit, of
//   <base>/reddit/search/submission/?subreddit=<sub>&size=<n>&sort=desc&sort_type=created_utc[&before=<secs>]
// (base: QUIL_PULLPUSH_BASE_URL, default https://api.pullpush.io; the
// subreddit checked as ^[A-Za-z0-9_]{2,21}$). The page size is the number
// of posts still missing, 1 to 100; "before" is the oldest created_utc of
// the page before, in whole seconds. 200 ms pass between pages.
//
// The back-fill ends when a page is empty, converts to nothing, ends at a
// time of 0 or less, or makes no progress (its oldest post is not older
// than the bound it was asked with); a post whose id is already held is
// never appended again, so an archive that ignores the bound yields no
// duplicates. The list holds at most max_posts.
//
// Errors (SourceError): "pullpush req: {}", "pullpush HTTP {}" (status and
// reason phrase), "pullpush parse: {}"; any ends the back-fill and drops
// what was gathered. The answer is {"data": [post, ...]}: every member of a
// post optional, any of the wrong type (a float score) fails the page; a
// post without id is dropped.
//
// The client keeps no state and may be shared; a back-fill blocks its
// thread for its requests and pauses.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::signals {

inline constexpr std::chrono::milliseconds kPullPushPause{200};

struct PullPushOptions {
  SourceAddress address = SourceAddress::from_env(kPullPushBaseEnv, kPullPushDefaultBase);
  // The base of relative permalinks (Reddit's links base).
  std::string permalink_base = std::string(kRedditPermalinkBase);
  util::Sleeper sleep = util::sleep_for_real;
};

class PullPushClient {
 public:
  explicit PullPushClient(PullPushOptions options = {});

  SourceResult<std::vector<PullPushPost>> backfill_subreddit_posts(std::string_view subreddit, size_t max_posts) const;

 private:
  SourceEndpoint endpoint_;
  std::string permalink_base_;
  util::Sleeper sleep_;
};

}  // namespace quil::signals
