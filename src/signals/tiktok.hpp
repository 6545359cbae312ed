// The TikTok client: the Creative Center's popular hashtags with their
// trend curves, one video page's counts, and video pages found through the
// web search. No key or account is used.
//
// Sites: the Creative Center (https://ads.tiktok.com) and the public site
// (https://www.tiktok.com); QUIL_TIKTOK_BASE_URL stands in for both when
// set. Requests carry the desktop Safari user agent, a 20-second limit and
// "Accept-Language: en-US,en;q=0.9":
//   fetch_top_trending  <ads>/business/creativecenter/inspiration/popular/hashtag/pc/en
//   fetch_video_stats   the video's address, with "Referer: <web>/"; only an
//                       address under the public site (social.hpp's on_site),
//                       and only through the outbound guard
//
// Errors (plain texts): "tiktok cc http: {}", "tiktok cc status: {}",
// "tiktok cc body: {}"; "tiktok video http: {}" (a refused address too:
// "tiktok video http: address refused: not a page of <web>"), "tiktok
// video status: {}", "tiktok video body: {}", "tiktok video: stats payload
// not found in HTML". A page whose embedded JSON has another shape gives
// no hashtags (never an error).
//
// search_videos_via_web asks the web search for "site:<domain> <query>"
// (2 x limit results; its error passes unchanged), keeps addresses holding
// "/video/" and the domain (at most limit), reads each in turn, logs a
// failed one as "[tiktok] fetch_video_stats {}: {}", and pauses 1 second
// after every address.
//
// The client keeps no state; any thread may use it. Operations block their
// thread for their requests and pauses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"
#include "signals/web_search.hpp"

namespace quil::signals {

inline constexpr std::chrono::milliseconds kTikTokPagePause{1000};

struct TikTokOptions {
  SourceAddress ads = SourceAddress::from_env(kTikTokBaseEnv, kTikTokAdsDefaultBase);
  SourceAddress web = SourceAddress::from_env(kTikTokBaseEnv, kTikTokWebDefaultBase);
  WebSearchOptions search;
  util::Sleeper sleep = util::sleep_for_real;
};

class TikTokClient {
 public:
  explicit TikTokClient(TikTokOptions options = {});

  // The public site's base (the hashtags' tag pages are <web>/tag/<name>).
  const std::string& web_base() const { return web_.base(); }

  SourceResult<std::vector<TikTokTrendingHashtag>> fetch_top_trending() const;
  // The trending hashtags whose lower-cased name holds a non-empty
  // lower-cased alias, in page order.
  SourceResult<std::vector<TikTokTrendingHashtag>> fetch_for_aliases(const std::vector<std::string>& aliases) const;
  SourceResult<TikTokVideoStats> fetch_video_stats(std::string_view url) const;
  SourceResult<std::vector<TikTokVideoStats>> search_videos_via_web(std::string_view query, size_t limit) const;

 private:
  SourceEndpoint ads_;
  SourceEndpoint web_;
  WebSearchOptions search_;
  util::Sleeper sleep_;
};

// The hashtags of the first dehydrated query of the page's __NEXT_DATA__
// whose state.data.pages[0].list is an array.
std::vector<TikTokTrendingHashtag> parse_trending_from_html(std::string_view html);
// The counts of the page's __UNIVERSAL_DATA_FOR_REHYDRATION__ item; a
// string in statsV2 wins over stats.
std::optional<TikTokVideoStats> parse_video_stats_from_html(std::string_view html);
// A count as the pages write it: an integer; another number saturated (NaN
// 0); a decimal string with an optional sign; 0 for anything else, absent
// (null pointer) included ("1.2K" is 0).
int64_t parse_i64(const nlohmann::json* value);

}  // namespace quil::signals
