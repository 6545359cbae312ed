// The web search: one query through DuckDuckGo's plain HTML search page,
// answered as the addresses of the results. The TikTok and Instagram
// clients find pages of their sites with it ("site:<domain> <topic>").
//
// ddg_search builds an HTTP client of its own for the call (15-second
// limit, the desktop Safari user agent) and sends one GET to
// <base>/html/?q=<form_urlencode(query)>&kl=us-en (the query as given, so
// "site:x.com" goes as "site%3Ax.com"). Errors:
//   "ddg client build: <why>"     (no default client stands in)
//   "ddg request: <the HTTP client's text>"
//   "ddg HTTP 403 Forbidden"
//   "ddg body: <why>"
// A page without result links is no failure. Nothing is kept between calls;
// pacing is the caller's. Safe from any thread; blocks it for one request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"

namespace quil::signals {

struct WebSearchOptions {
  SourceAddress address = SourceAddress::from_env(kWebSearchBaseEnv, kWebSearchDefaultBase);
};

// At most max_results addresses, in page order (0 still sends the request).
SourceResult<std::vector<std::string>> ddg_search(std::string_view query, size_t max_results,
                                                  const WebSearchOptions& options = {});

// The targets of a result page's links (class="result__a"), looking at no
// more than twice max_results of them: a redirect link's "uddg=" value up
// to the next "&", percent-decoded; "//host/..." with "https:" put in
// front; any other target as written (entities not decoded). Only
// addresses beginning with "http" are kept, at most max_results;
// duplicates stay. Never fails.
std::vector<std::string> parse_ddg_results(std::string_view page, size_t max_results);

}  // namespace quil::signals
