// The Jikan client (MalClient): MyAnimeList catalogue data through version
// 4 of the Jikan REST API, which needs no credentials.
//
// Requests, each a GET on the base address (its path ends in /v4) with the
// user agent "Quil/0.1 (overseas-sentinel)" and a 15-second limit, and each
// preceded by a pause of 350 ms (the caller's sleeper; every call pauses,
// so a caller running calls one after another sends at most one request
// per 350 ms):
//   call_jikan_search      /anime?q=<urlencode(query)>&limit=3     word "search"
//   fetch_news             /anime/<id>/news                        "news"
//   fetch_forum            /anime/<id>/forum?filter=all            "forum"
//   fetch_reviews          /anime/<id>/reviews                     "reviews"
//   fetch_recommendations  /anime/<id>/recommendations             "recommendations"
//   fetch_statistics       /anime/<id>/statistics                  "statistics"
// Errors, with the operation's word:
//   "jikan <word> request: <the HTTP client's text>"
//   "jikan <word> HTTP 429 Too Many Requests"          (the body is not used)
//   "jikan <word> parse: <where the answer broke>"
// Every answer is {"data": ...}; data missing or null, a required member
// missing, or any member of the wrong type fails the whole answer. No
// paging, no retry, no cap beyond the service's own.
//
// search_anime runs the search with the title unchanged; when that finds
// nothing and the trimmed title is one of the built-in English names of
// the portfolio's titles (exact, case-sensitive), it logs
// "[mal] 0件 fallback: en='<title>' → jp='<Japanese title>'" and returns the
// search for the Japanese title instead.
//
// A client is immutable once built and may serve any number of threads at
// once; every operation blocks its thread for its pause and request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"

namespace quil::signals {

inline constexpr std::chrono::milliseconds kJikanPause{350};

struct MalClientOptions {
  SourceAddress address = SourceAddress::from_env(kJikanBaseEnv, kJikanDefaultBase);
  util::Sleeper sleep = util::sleep_for_real;
};

class MalClient {
 public:
  explicit MalClient(MalClientOptions options = {});

  SourceResult<std::vector<MalAnimeHit>> search_anime(std::string_view title) const;
  // At most 3 hits, as the service returns them.
  SourceResult<std::vector<MalAnimeHit>> call_jikan_search(std::string_view query) const;
  SourceResult<std::vector<MalNews>> fetch_news(int64_t mal_id) const;
  SourceResult<std::vector<MalForumTopic>> fetch_forum(int64_t mal_id) const;
  SourceResult<std::vector<MalReview>> fetch_reviews(int64_t mal_id) const;
  SourceResult<std::vector<MalRecommendation>> fetch_recommendations(int64_t mal_id) const;
  SourceResult<MalStatistics> fetch_statistics(int64_t mal_id) const;

 private:
  // The pause, the request and the answer's text; errors in the word's terms.
  SourceResult<std::string> get(std::string_view word, const std::string& path_and_query) const;

  SourceEndpoint endpoint_;
  util::Sleeper sleep_;
};

// The Japanese title of one of the built-in English names, compared after
// trimming Unicode white space, byte for byte.
std::optional<std::string> english_to_jp_fallback(std::string_view title);

}  // namespace quil::signals
