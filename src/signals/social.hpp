// What the social sources (Reddit and its archive, YouTube, Bluesky,
// Mastodon, Threads, Tumblr, TikTok, the X mirrors and embed service,
// Instagram) share beyond fetch.hpp and extract.hpp: where their services
// are, the texts they put into addresses, and the one way they fetch a page
// whose address came from outside.
//
// Addresses of outside pages. A search result or a reply may name any
// address; a source fetches one only when it lies under its platform's own
// site (same scheme, host and port as the site's base address, or the base
// without its "www." label, and under the base's path), and then only
// through the outbound guard (http/outbound_guard.hpp): no private or
// loopback address, no redirect, no proxy. Tests let their fakes through
// with QUIL_OUTBOUND_ALLOW_HOSTS.
//
// Everything here is pure or blocks only for its one request; safe from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "signals/fetch.hpp"
#include "signals/json_in.hpp"

namespace quil::signals {

// The base addresses of the social services, each overridable by its
// variable (the rules of fetch.hpp's SourceAddress).
inline constexpr std::string_view kRedditBaseEnv = "QUIL_REDDIT_BASE_URL";
inline constexpr std::string_view kRedditDefaultBase = "https://www.reddit.com";
inline constexpr std::string_view kRedditOAuthBaseEnv = "QUIL_REDDIT_OAUTH_BASE_URL";
inline constexpr std::string_view kRedditOAuthDefaultBase = "https://oauth.reddit.com";
// Where the links inside the records point (the site without "www.").
inline constexpr std::string_view kRedditPermalinkBase = "https://reddit.com";
inline constexpr std::string_view kPullPushBaseEnv = "QUIL_PULLPUSH_BASE_URL";
inline constexpr std::string_view kPullPushDefaultBase = "https://api.pullpush.io";
inline constexpr std::string_view kYouTubeBaseEnv = "QUIL_YOUTUBE_BASE_URL";
inline constexpr std::string_view kYouTubeDefaultBase = "https://www.googleapis.com";
inline constexpr std::string_view kYouTubeWebBase = "https://www.youtube.com";
inline constexpr std::string_view kBlueskyBaseEnv = "QUIL_BLUESKY_BASE_URL";
inline constexpr std::string_view kBlueskyDefaultBase = "https://public.api.bsky.app";
inline constexpr std::string_view kBlueskyWebBase = "https://bsky.app";
// Replaces "https://<QUIL_MASTODON_INSTANCE>" when set.
inline constexpr std::string_view kMastodonBaseEnv = "QUIL_MASTODON_BASE_URL";
inline constexpr std::string_view kMastodonInstanceEnv = "QUIL_MASTODON_INSTANCE";
inline constexpr std::string_view kMastodonDefaultInstance = "mastodon.social";
inline constexpr std::string_view kThreadsBaseEnv = "QUIL_THREADS_BASE_URL";
inline constexpr std::string_view kThreadsDefaultBase = "https://www.threads.net";
inline constexpr std::string_view kTumblrBaseEnv = "QUIL_TUMBLR_BASE_URL";
inline constexpr std::string_view kTumblrDefaultBase = "https://www.tumblr.com";
// Stands in for both TikTok sites when set: the Creative Center and the
// public site.
inline constexpr std::string_view kTikTokBaseEnv = "QUIL_TIKTOK_BASE_URL";
inline constexpr std::string_view kTikTokAdsDefaultBase = "https://ads.tiktok.com";
inline constexpr std::string_view kTikTokWebDefaultBase = "https://www.tiktok.com";
// A comma list of base addresses, in the order they are tried.
inline constexpr std::string_view kNitterMirrorsEnv = "QUIL_NITTER_MIRRORS";
inline constexpr std::string_view kFxTwitterBaseEnv = "QUIL_FXTWITTER_BASE_URL";
inline constexpr std::string_view kFxTwitterDefaultBase = "https://api.fxtwitter.com";
inline constexpr std::string_view kInstagramBaseEnv = "QUIL_INSTAGRAM_BASE_URL";
inline constexpr std::string_view kInstagramDefaultBase = "https://www.instagram.com";

inline constexpr std::string_view kPullPushUserAgent = "Quil/0.1 (overseas-sentinel via PullPush)";
inline constexpr std::string_view kEmbedUserAgent = "Quil/0.1 (anime-ip-sentinel)";

// The path-segment encoder of the Mastodon, Threads and Tumblr addresses:
// ASCII letters, digits, "-", "." and "_" stay; every other byte of the
// UTF-8 text becomes "%" and two upper-case hexadecimal digits (a blank
// "%20", "~" "%7E").
std::string urlencoding_simple(std::string_view text);

// The X mirrors' query encoder: as urlencoding_simple, but "~" stays too.
std::string urlencoding_upper(std::string_view text);

// Six plain replacements, one pass each over the whole text, in this
// order: "&amp;" "&lt;" "&gt;" "&quot;" "&#39;" "&nbsp;" (to a blank). No
// other entity is decoded, so "&amp;lt;" ends as "<" and "&amp;amp;" as
// "&amp;".
std::string html_decode(std::string_view text);

// A member that may be missing but, when present, must have its type: a
// null one fails at the accessor that reads it, like any wrong type.
std::optional<JsonIn> present_member(const JsonIn& object, std::string_view key);

// The host part of a base address as a site's search text and filters
// name it: without the scheme and without a leading "www."
// ("https://www.tiktok.com" -> "tiktok.com"; a loopback fake's
// "http://127.0.0.1:4711/tt" -> "127.0.0.1:4711/tt").
std::string site_domain(std::string_view base);

// Whether url lies under the site of base (see the top of this file).
bool on_site(std::string_view url, std::string_view base);

// GET of an address from outside through the outbound guard, with the
// endpoint's client and user agent (the endpoint's own base is not used).
// A refused address is a Send failure: "address refused: <why>".
std::expected<std::string, FetchError> get_outside(const SourceEndpoint& endpoint, std::string_view url,
                                                   std::vector<http::Header> headers = {});

// The value at a JSON pointer made of object member names only
// ("/props/pageProps/x"; no "~" escapes); null when a step is missing or
// not an object.
const nlohmann::json* json_member_path(const nlohmann::json& root, std::string_view pointer);

// The number in "1,204" form (commas dropped); nullopt past 64 bits or for
// anything but ASCII digits and commas.
std::optional<int64_t> parse_grouped_i64(std::string_view digits);

}  // namespace quil::signals
