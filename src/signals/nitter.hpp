// The X mirror search: posts on X read from the search pages of public
// Nitter mirrors, which serve X as plain HTML.
//
// Mirrors: seven public ones by default, tried in order; QUIL_NITTER_MIRRORS
// (a comma list of base addresses, each https, or http on a loopback
// address) replaces them. The mirror that last answered is remembered for
// the whole process (working_mirror_cache) and asked first next time; when
// it fails it is forgotten silently and the list is walked from the start.
// Each failure of the walk logs "[nitter] <mirror>: <error>"; a success
// logs "[nitter] using mirror: <mirror>". When all fail: "all nitter
// mirrors failed (last: <mirror>: <error>)".
//
// try_search sends one GET, with the desktop Safari user agent and a
// 15-second limit, of <mirror>/search?f=tweets&q=<urlencoding_upper(query)>.
// Its errors: "request: {}", "HTTP 404 Not Found", "body: {}", "response
// too short (likely error page)" (999 bytes or fewer), "no tweets in HTML
// (parse failure or no results)".
//
// parse_nitter_html looks at no more than `limit` timeline items; an item
// gives a post unless both its handle and its text are empty (display name
// and text through html_decode, the text without tags and cut to 500
// characters, the link made absolute on the mirror, stats with "," removed).
//
// The client keeps no state of its own; the remembered mirror's lock is
// never held over a request. search blocks its thread for its requests.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::signals {

// The built-in mirrors, in the order they are tried.
extern const std::vector<std::string> kNitterDefaultMirrors;

// The mirrors QUIL_NITTER_MIRRORS names (usable entries, in order), else
// the built-in ones.
std::vector<std::string> nitter_mirrors_from_env();

// The process-wide slot of the mirror that last answered.
struct WorkingMirror {
  std::shared_mutex lock;
  std::optional<std::string> mirror;
};
WorkingMirror& working_mirror_cache();

struct NitterOptions {
  std::vector<std::string> mirrors = nitter_mirrors_from_env();
};

class NitterClient {
 public:
  explicit NitterClient(NitterOptions options = {});

  SourceResult<std::vector<NitterTweet>> search(std::string_view query, size_t limit) const;
  // Never an empty success: no posts is an error.
  SourceResult<std::vector<NitterTweet>> try_search(std::string_view mirror, std::string_view query, size_t limit) const;

 private:
  std::vector<std::string> mirrors_;
  SourceEndpoint endpoint_;  // its base is not used: every request names its mirror
};

std::vector<NitterTweet> parse_nitter_html(std::string_view html, std::string_view mirror, size_t limit);

}  // namespace quil::signals
