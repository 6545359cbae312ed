// The AniList client: the public anime catalogue read through its GraphQL
// API, one POST of one fixed query per operation to the endpoint's root.
//
// Five operations: the media search by title (at most 10 hits), and for one
// media id its reviews (25), forum threads (15) and recommendations (15);
// for one thread id its comments (30). Each sends one request on the shared
// 20-second client (http::client(20)), without a user agent; the body is
// {"query": <the operation's text>, "variables": {<one member>}}. With a
// token every request carries "Authorization: Bearer <token>".
//
// Errors (VerticalError), with <op> one of "", "reviews ", "threads ",
// "thread comments ", "recommendations " (so "anilist http ..." for the
// search, "anilist reviews http ..." for the reviews):
//   DataSource "anilist <op>http 429 Too Many Requests: <first 200 characters of the body>"
//   DataSource "anilist <op>graphql: <the errors' messages joined by "; ">"
//   Message    "anilist <op>parse: <where the answer broke>"
//   a failed send converted by vertical_error (Network for no answer)
// The answer is read before its "errors" are looked at, so a broken "data"
// gives the parse error. A reply whose "data" is null gives an empty list.
// No retry, no pause: spacing calls is the caller's business.
//
// A client is immutable once built and may serve any number of threads at
// once. Every operation blocks its thread for one request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"
#include "signals/signal.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::signals {

// The secret under which the token is kept; the key manager also finds it
// in the variable QUIL_ANILIST_TOKEN.
inline constexpr std::string_view kAniListTokenSecret = "quil_anilist_token";

// The five query texts, exactly as sent.
extern const std::string_view kAniListSearchQuery;           // 292 characters
extern const std::string_view kAniListReviewsQuery;          // 255
extern const std::string_view kAniListThreadsQuery;          // 250
extern const std::string_view kAniListThreadCommentsQuery;   // 214
extern const std::string_view kAniListRecommendationsQuery;  // 278

struct AniListOptions {
  SourceAddress address = SourceAddress::from_env(kAniListBaseEnv, kAniListDefaultBase);
  // Sent unchanged (blanks kept); none when absent, empty or not UTF-8.
  std::optional<std::string> token;
};

template <class T>
using AniListResult = std::expected<std::vector<T>, VerticalError>;

class AniListClient {
 public:
  // With a token, logs once "AniListClient: using QUIL_ANILIST_TOKEN (1500 req/min)".
  explicit AniListClient(AniListOptions options = {});

  // The token from the secret store (keys may be null), else the variable
  // QUIL_ANILIST_TOKEN; the address from QUIL_ANILIST_BASE_URL.
  static AniListClient from_env(const security::KeyManager* keys);

  bool has_token() const { return token_.has_value(); }

  // The request an operation sends: a POST of the compact body
  // {"query":..., "variables":...} as application/json, with the bearer
  // header when there is a token.
  http::Request post_graphql(std::string_view query, const nlohmann::json& variables) const;

  AniListResult<AnimeHit> search_anime(std::string_view search) const;
  AniListResult<AniListReview> fetch_reviews(int64_t media_id) const;
  AniListResult<AniListThread> fetch_threads(int64_t media_id) const;
  AniListResult<AniListThreadComment> fetch_thread_comments(int64_t thread_id) const;
  AniListResult<AniListRecommendation> fetch_recommendations(int64_t media_id) const;

 private:
  // Sends one query; on success the answer's text, else the error worded
  // with the operation's word.
  std::expected<std::string, VerticalError> run(std::string_view op, std::string_view query,
                                                const nlohmann::json& variables) const;

  std::optional<std::string> token_;
  SourceEndpoint endpoint_;
};

}  // namespace quil::signals
