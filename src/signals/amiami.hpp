// The AmiAmi shop client: the English shop's search-result page, read the
// way a browser asks for it and parsed with patterns.
//
// search sends one GET to <base>/eng/search/list/?s_keywords=<urlencode(text)>
// with the desktop Chrome user agent, a 20-second limit and the headers
//   Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8
//   Accept-Language: ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7
// Errors:
//   "amiami request: <the HTTP client's text>"
//   "amiami HTTP 403 Forbidden"
//   "amiami body: <why>"
// No retry, no pause.
//
// Immutable once built; safe from any number of threads; search blocks its
// thread for one request.
#pragma once

#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"

namespace quil::signals {

struct AmiAmiOptions {
  SourceAddress address = SourceAddress::from_env(kShopBaseEnv, kShopDefaultBase);
};

class AmiAmiClient {
 public:
  explicit AmiAmiClient(AmiAmiOptions options = {});

  // At most 25 hits, in page order.
  SourceResult<std::vector<AmiAmiHit>> search(std::string_view text) const;

 private:
  SourceEndpoint endpoint_;
};

namespace amiami {
// The shop's query encoder: the shared urlencode (extract.hpp).
std::string urlencode(std::string_view text);

// The items of a result page. Every item link
// <a ... href="/eng/detail/?gcode=CODE..."> is found first; each code is
// used at its first link only. The item's block runs from the end of its
// link tag to the next link (any code), or for the last link over the next
// 3000 bytes (ending at the character boundary before, never inside a
// character). From the block: the title (the first alt="...", trimmed; an
// item without one is skipped and does not count), the first product image
// (an absolute http(s) address ending .jpg, .jpeg, .png or .webp), the price
// block's text (class containing "price", tags replaced by spaces, white
// space collapsed) and the status text (class containing "status",
// trimmed). At most 25 hits; nothing is decoded. Never fails.
std::vector<AmiAmiHit> parse_search(std::string_view page, std::string_view base);
}  // namespace amiami

}  // namespace quil::signals
