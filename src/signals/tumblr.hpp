// The Tumblr client: the items of Tumblr's public RSS feeds for a tag.
//
// fetch_tag normalises the tag (full Unicode lower-casing, each U+0020
// blank to "-"), encodes it with urlencoding_simple and tries, in order,
// with the user agent "Quil/0.1 (overseas-sentinel)" and a 15-second limit,
//   <base>/tagged/<tag>/rss   <base>/tagged/<tag>.rss   <base>/search/<tag>/rss
// (base: QUIL_TUMBLR_BASE_URL, default https://www.tumblr.com). The first
// readable feed answers, whatever it holds (an HTML page read with status
// 200 gives an empty list); when all three fail, the third's error:
//   "tumblr http <address>: <the HTTP client's text>"
//   "tumblr status: 404 Not Found for <address>"
//   "tumblr body: <why>"
//
// parse_tumblr_rss reads the first 20 <item> blocks: title and description
// without a CDATA wrapper, link and pubDate, each trimmed; the description
// as plain text (tags replaced by blanks, white space folded, at most 600
// characters; references not decoded). An item without title and link is
// dropped.
//
// The client keeps no state; any thread may use it. fetch_tag blocks its
// thread for up to three requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::signals {

struct TumblrOptions {
  SourceAddress address = SourceAddress::from_env(kTumblrBaseEnv, kTumblrDefaultBase);
};

class TumblrClient {
 public:
  explicit TumblrClient(TumblrOptions options = {});

  SourceResult<std::vector<TumblrPost>> fetch_tag(std::string_view tag) const;

 private:
  SourceEndpoint endpoint_;
};

std::string normalize_tag(std::string_view tag);
std::vector<TumblrPost> parse_tumblr_rss(std::string_view xml, std::string_view tag);

}  // namespace quil::signals
