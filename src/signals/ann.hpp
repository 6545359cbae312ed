// The Anime News Network client: the news section's ordinary HTML search
// page, read the way a browser asks for it and parsed with patterns.
//
// search sends one GET to <base>/news/?search=<urlencode(query)> with the
// desktop Safari user agent and a 15-second limit. Errors:
//   "ann request: <the HTTP client's text>"
//   "ann HTTP 404 Not Found"
//   "ann body: <why>"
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

struct AnnOptions {
  SourceAddress address = SourceAddress::from_env(kAnnBaseEnv, kAnnDefaultBase);
};

class AnnClient {
 public:
  explicit AnnClient(AnnOptions options = {});

  // At most 25 hits, in page order.
  SourceResult<std::vector<AnnHit>> search(std::string_view query) const;

 private:
  SourceEndpoint endpoint_;
};

// The articles of a result page: each headline link
// <a href="/news/..."><h3>headline</h3> (the first 25 of them; one whose
// headline is blank is skipped but counts), its address the base followed
// by the link's path, and from the text between it and the next headline
// link only: the first datetime="..." value as written and the first
// paragraph with its tags replaced by spaces, white space collapsed, cut to
// 400 characters. Nothing is decoded. Never fails.
namespace ann {
std::vector<AnnHit> parse_search(std::string_view page, std::string_view base);
}

}  // namespace quil::signals
