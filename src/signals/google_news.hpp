// The Google News client: the public RSS search feed, for one query in one
// language, read as text with patterns (nothing of the feed is decoded).
//
// search sends one GET to <base>/rss/search?q=<urlencode(query)>&hl=<lang>
// &gl=<country>&ceid=<country>:<lang> with the user agent
// "Quil/0.1 (overseas-sentinel)" and a 15-second limit. The country follows
// the language exactly: "ko" KR, "zh" TW, "es" ES, anything else US. The
// language goes in as given when it is a plain code (letters, digits, "-",
// ".", "_", "~"); anything else in it is encoded like the query, so no text
// can add a parameter of its own. For the
// query 'Foo bar' in "en" the query part reads
// '?q=Foo+bar&hl=en&gl=US&ceid=US:en'. Errors:
//   "google news request error: <the HTTP client's text>"
//   "google news HTTP 503 Service Unavailable"
//   "google news body read: <why>"
// No retry, no pause, nothing kept between calls.
//
// Immutable once built; safe from any number of threads; search blocks its
// thread for one request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"

namespace quil::signals {

struct GoogleNewsOptions {
  SourceAddress address = SourceAddress::from_env(kGoogleNewsBaseEnv, kGoogleNewsDefaultBase);
};

class GoogleNewsClient {
 public:
  explicit GoogleNewsClient(GoogleNewsOptions options = {});

  // At most 20 hits, in feed order.
  SourceResult<std::vector<NewsHit>> search(std::string_view query, std::string_view lang) const;

 private:
  SourceEndpoint endpoint_;
};

// The feed's first 20 <item> elements (case-sensitive tags); of each the
// first <title>, <link>, <pubDate> and <description>, trimmed, a CDATA
// wrapper dropped where it directly follows the opening tag and directly
// precedes the closing one, the description's tags replaced by spaces and
// its white space collapsed. An item with neither title nor link is left
// out but still counts toward the 20. Never fails: a page that is no feed
// gives an empty list.
std::vector<NewsHit> parse_rss(std::string_view feed, std::string_view lang);

// "KR", "TW", "ES" or "US" for a language code, as search picks it.
std::string_view news_country(std::string_view lang);

}  // namespace quil::signals
