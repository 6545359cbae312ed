// The AnimeSuki client: the forum's ordinary HTML search page, read the
// way a browser asks for it and parsed with patterns.
//
// search sends one GET to
// <base>/search.php?do=process&query=<urlencode(query)>&showposts=0 with
// the desktop Safari user agent and a 15-second limit. Errors:
//   "animesuki request: <the HTTP client's text>"
//   "animesuki HTTP 503 Service Unavailable"
//   "animesuki body: <why>"
// Only the first result page is read; no retry, no pause.
//
// Immutable once built; safe from any number of threads; search blocks its
// thread for one request.
#pragma once

#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"

namespace quil::signals {

struct AnimeSukiOptions {
  SourceAddress address = SourceAddress::from_env(kAnimeSukiBaseEnv, kAnimeSukiDefaultBase);
};

class AnimeSukiClient {
 public:
  explicit AnimeSukiClient(AnimeSukiOptions options = {});

  // At most 25 hits, in page order.
  SourceResult<std::vector<AnimeSukiHit>> search(std::string_view query) const;

 private:
  SourceEndpoint endpoint_;
};

namespace animesuki {
// The threads of a result page: the first 25 result items
// (<li ... id="post_..."> to </li>); of each, only what lies inside it: the
// thread link (class="title"; an item without one, or with a blank title,
// is skipped but counts), its address as written when it begins with
// "http", else the base, "/" and the link; the author (class="username")
// and forum (class="forum") trimmed; the snippet (class="snippet") with its
// tags replaced by spaces, white space collapsed, cut to 400 characters.
// Nothing is decoded. Never fails.
std::vector<AnimeSukiHit> parse_results(std::string_view page, std::string_view base);
}  // namespace animesuki

}  // namespace quil::signals
