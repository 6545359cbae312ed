// The Instagram client: public posts and reels about a query, found
// through the web search and read from their pages' Open Graph tags. No
// account or API is used.
//
// search_posts asks the web search for "site:<domain> <query>" (at most
// limit results; its error passes unchanged), keeps the addresses that
// hold "<domain>/p/" or "<domain>/reel/" (at most limit), reads each page
// in turn, logs a failed one as "[instagram] fetch_og {}: {}" and pauses
// 1 second after every address. The site is https://www.instagram.com
// (QUIL_INSTAGRAM_BASE_URL), its domain instagram.com.
//
// fetch_og sends one GET with the desktop Safari user agent and a
// 15-second limit; only an address under the site (social.hpp's on_site),
// and only through the outbound guard. Errors: "request: {}" (a refused
// address: "request: address refused: not a page of <site>"), "HTTP 404
// Not Found", "body: {}". A page without the tags still gives a post.
//
// extract_meta finds <meta property="<property>" content="..."> (property
// first, double quotes, a non-empty content; case-sensitive) and decodes
// the content with html_decode.
//
// The client keeps no state; any thread may use it. Operations block their
// thread for their requests and pauses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"
#include "signals/web_search.hpp"

namespace quil::signals {

inline constexpr std::chrono::milliseconds kInstagramPagePause{1000};

struct InstagramOptions {
  SourceAddress address = SourceAddress::from_env(kInstagramBaseEnv, kInstagramDefaultBase);
  WebSearchOptions search;
  util::Sleeper sleep = util::sleep_for_real;
};

class InstagramClient {
 public:
  explicit InstagramClient(InstagramOptions options = {});

  SourceResult<std::vector<InstagramPost>> search_posts(std::string_view query, size_t limit) const;
  SourceResult<InstagramPost> fetch_og(std::string_view url) const;

 private:
  SourceEndpoint endpoint_;
  WebSearchOptions search_;
  util::Sleeper sleep_;
};

std::optional<std::string> extract_meta(std::string_view html, std::string_view property);

}  // namespace quil::signals
