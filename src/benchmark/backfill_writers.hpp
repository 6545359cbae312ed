// The back-fill's writers: one per outside source, each turning a batch of
// that source's records (past posts, videos, reviews, threads) into rows
// of the Sentinel's signal table in the vertical "anime-ip", so later
// analyses read them like any crawled signal.
//
// Every writer takes the same context (the store's file, the user, the
// title's watch when it has one, the title's topic) and one list, and
// answers the number of rows it added. An empty list answers 0 without
// opening the store. Each row commits by itself: the first failure ends
// the writer and the rows before it stay. The signal table skips a row it
// holds already (same user, watch, kind and title; without a watch, the
// same link: sentinel/store.hpp), which adds 0.
//
// Errors: "open: {}" and "insert_signal: {}" (the database's text);
// save_reddit_hits words its own: "save_reddit_hits open: {}", "...
// prepare: {}", "... insert: {}".
//
// Time stamps are UTC RFC 3339 with "+00:00"; "now" is taken once per call
// unless a writer's row says otherwise. Plain blocking calls; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"
#include "signals/social_records.hpp"

namespace quil::benchmark {

inline constexpr std::string_view kBackfillVertical = "anime-ip";

struct SignalContext {
  std::string db_path;
  std::string user_id;
  std::optional<int64_t> watch_id;
  std::string topic;
  signals::Clock now = signals::system_now;
};

using WriteResult = std::expected<size_t, std::string>;

// kind "mal-news": title, excerpt, url, the item's date unchanged.
WriteResult save_mal_news(const SignalContext& c, const std::vector<signals::MalNews>& items);
// "mal-forum": title, last comment, url, now.
WriteResult save_mal_forum(const SignalContext& c, const std::vector<signals::MalForumTopic>& items);
// "mal-review": "<user> (score <n>)", review, url, now.
WriteResult save_mal_reviews(const SignalContext& c, const std::vector<signals::MalReview>& items);
// "reddit": title, selftext, permalink; created_utc truncated to whole
// seconds when above 0 (now for that post otherwise, or outside the
// calendar). One statement prepared for the call.
WriteResult save_reddit_hits(const SignalContext& c, const std::vector<signals::RedditHit>& items);
// "youtube": title, description, url (null when absent), published_at unchanged.
WriteResult save_youtube_hits(const SignalContext& c, const std::vector<signals::YouTubeHit>& items);
// "x-nitter": "@<handle> (<likes> likes / <retweets> RTs)", text, link,
// the post's date text, now (per post) when empty.
WriteResult save_nitter_tweets(const SignalContext& c, const std::vector<signals::NitterTweet>& items);
// "tiktok": "@<author> (<likes> likes / <plays> views)", "likes=.. views=..
// comments=.. shares=.. saves=..", https://www.tiktok.com/@<author>/video/<id>, now.
WriteResult save_tiktok_videos(const SignalContext& c, const std::vector<signals::TikTokVideoStats>& items);
// "anilist-review": "<user or anon> (AniList review)", summary else body, site url, now.
WriteResult save_anilist_reviews(const SignalContext& c, const std::vector<signals::AniListReview>& items);
// "anilist-thread": title or "(no title)", body, site url, now.
WriteResult save_anilist_threads(const SignalContext& c, const std::vector<signals::AniListThread>& items);
// "anilist-thread-comment": "<user or anon> (thread comment)", comment, site url, now.
WriteResult save_anilist_thread_comments(const SignalContext& c,
                                         const std::vector<signals::AniListThreadComment>& items);
// "instagram": the page title's first 120 characters, else "Instagram
// post"; description; the post's address; now.
WriteResult save_instagram_posts(const SignalContext& c, const std::vector<signals::InstagramPost>& items);

// A Reddit post's created_utc as the writer stamps it; none when it is 0
// or less, not a number, or outside the calendar.
std::optional<std::string> reddit_captured_at(double created_utc);

}  // namespace quil::benchmark
