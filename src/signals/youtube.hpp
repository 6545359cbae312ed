// The YouTube client: the YouTube Data API v3, read with an API key.
//
// The key is the secret "youtube_api_key" (else YOUTUBE_API_KEY), used as
// given; without one there is no client (from_env answers none) and the
// callers do without YouTube. It travels only in the header
// "X-Goog-Api-Key", never in an address, and no error text carries it.
//
// Requests, GETs on the shared 20-second client without a user agent, to
// the API base (QUIL_YOUTUBE_BASE_URL, default https://www.googleapis.com),
// their query values form-encoded in this order:
//   search             /youtube/v3/search?part=snippet&type=video&order=date&maxResults=<1..25>&q=..
//   search_historical  /youtube/v3/search?part=snippet&type=video&order=date&maxResults=50&q=..
//                      [&publishedAfter=..][&publishedBefore=..][&pageToken=..]
//   channel            /youtube/v3/channels?part=snippet,statistics,contentDetails&forHandle=.. (else &id=..)
//   uploads            /youtube/v3/playlistItems?part=snippet&maxResults=<1..50>&playlistId=..
//   view count         /youtube/v3/videos?part=statistics&id=..
// Video pages are https://www.youtube.com/watch?v=<id>, channel pages
// https://www.youtube.com/channel/<id>.
//
// Errors (VerticalError): a failed send as vertical_error converts it; a
// failure status as DataSource "youtube http 403 Forbidden: <first 200
// characters of the body>" ("youtube historical http", "youtube channels
// http"); an unreadable answer as Message "youtube parse: <why>" ("youtube
// historical parse", "youtube channels parse", "youtube playlistItems
// parse"). A failure status of the uploads request is no error: it logs
// "youtube playlistItems http {} for playlist {}: {}" and the channel's
// summary comes alone.
//
// Immutable once built; any number of threads may share a client. Each
// operation blocks its thread for its one or two requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/signal.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::signals {

inline constexpr std::string_view kYouTubeKeySecret = "youtube_api_key";

struct YouTubeOptions {
  std::string api_key;
  SourceAddress address = SourceAddress::from_env(kYouTubeBaseEnv, kYouTubeDefaultBase);
  Clock now = system_now;  // the time a channel summary is stamped with
};

template <class T>
using YouTubeResult = std::expected<T, VerticalError>;

class YouTubeClient {
 public:
  explicit YouTubeClient(YouTubeOptions options);

  // A client when a key is found (keys may be null), else none.
  static std::optional<YouTubeClient> from_env(const security::KeyManager* keys);

  // The newest videos matching the query: max_results 0 asks for 1, above 25 for 25.
  YouTubeResult<std::vector<YouTubeHit>> search(std::string_view query, uint32_t max_results) const;
  // One page of 50 inside a publication window, with the next page's token.
  YouTubeResult<std::pair<std::vector<YouTubeHit>, std::optional<std::string>>> search_historical(
      std::string_view query, const std::optional<std::string>& published_after,
      const std::optional<std::string>& published_before, const std::optional<std::string>& page_token) const;
  // The channel's summary ("subscribers=N views=N videos=N  <first 200
  // characters of its description>", a count "?" when absent), then its
  // newest uploads (max_videos 0 asks for 1, above 50 for 50). The handle
  // wins over the channel id; neither gives an empty list without a request.
  YouTubeResult<std::vector<YouTubeHit>> fetch_channel_with_videos(const std::optional<std::string>& handle,
                                                                  const std::optional<std::string>& channel_id,
                                                                  uint32_t max_videos) const;
  // The view count of one video: the first item's statistics.viewCount as
  // a signed 64-bit decimal (an optional sign, digits only); none when the
  // answer has no item, no count or a count that does not read. Errors as
  // above with "youtube videos" ("youtube videos http 403 Forbidden: ...",
  // "youtube videos parse: ...").
  YouTubeResult<std::optional<int64_t>> fetch_view_count(std::string_view video_id) const;

 private:
  // One GET of path and query, with the key's header.
  std::expected<std::string, FetchError> fetch(const std::string& path_and_query) const;
  // The same, its failure worded by `what` ("youtube", "youtube historical", ...).
  std::expected<std::string, VerticalError> get(std::string_view what, const std::string& path_and_query) const;
  VerticalError failure(std::string_view what, const FetchError& e) const;
  VerticalError parse_error(std::string_view what, std::string_view why) const;

  std::string api_key_;
  SourceEndpoint endpoint_;
  Clock now_;
};

}  // namespace quil::signals
