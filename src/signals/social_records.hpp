// The records the social sources return, and their JSON forms: the value
// an ExternalSignal carries for each kind of social hit.
//
// As in records.hpp, every JSON form is an object whose keys are exactly
// the record's field names, each always present (an absent optional field
// as null), built as an nlohmann::json value, so its text lists the keys
// in ascending byte order (RedditHit: author, created_utc, language,
// permalink, score, selftext, subreddit, title).
//
// Texts from a service are cut by characters (code points), never in the
// middle of one; the limits are given beside the fields.
//
// Plain values; record_json is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quil::signals {

// ---- Reddit and its archive ----

struct RedditHit {
  std::optional<std::string> language;  // of the title, a blank and the selftext
  std::string subreddit;
  std::string title;
  std::string selftext;   // "" when absent
  std::string permalink;  // absolute, on Reddit's site
  int64_t score = 0;
  double created_utc = 0;  // seconds since 1970
  std::string author;      // "[deleted]" when absent
  bool operator==(const RedditHit&) const = default;
};

struct RedditComment {
  std::optional<std::string> language;  // of the body
  std::string body;
  std::string author;
  int64_t score = 0;
  std::string permalink;  // absolute, on Reddit's site; "" when the reply gave none
  std::string parent_post_title;
  std::string subreddit;
  bool operator==(const RedditComment&) const = default;
};

struct PullPushPost {
  std::string id;
  std::string name;       // "t3_<id>" when absent
  std::string permalink;  // absolute; "" when absent
  std::string subreddit;
  std::string title;
  std::string selftext;
  std::string author;  // "[deleted]" when absent
  std::optional<std::string> language;
  int64_t score = 0;
  int64_t num_comments = 0;
  double created_utc = 0;
  bool operator==(const PullPushPost&) const = default;
};

// ---- YouTube ----

// One video, or a channel's summary (no video_id; description holds the
// counts and published_at the time of reading).
struct YouTubeHit {
  std::optional<std::string> video_id;
  std::optional<std::string> channel_id;
  std::string title;
  std::string description;
  std::string channel_title;
  std::string published_at;  // as the service wrote it
  std::optional<std::string> url;
  bool operator==(const YouTubeHit&) const = default;
};

// ---- Bluesky, Mastodon, Threads, Tumblr ----

struct BlueskyPost {
  std::string uri;  // at://...
  std::string handle;
  std::string display_name;
  std::string text;  // at most 500 characters
  int64_t like_count = 0;
  int64_t reply_count = 0;
  int64_t repost_count = 0;
  std::string indexed_at;
  std::string url;  // the post in the web app; "" when the uri has no record key
  bool operator==(const BlueskyPost&) const = default;
};

struct MastodonPost {
  std::string id;
  std::string author;    // the account's display name
  std::string username;  // without the instance
  std::string content;   // plain text, at most 600 characters
  int64_t favourites_count = 0;
  int64_t reblogs_count = 0;
  int64_t replies_count = 0;
  std::string url;
  std::string created_at;
  bool operator==(const MastodonPost&) const = default;
};

struct ThreadsPost {
  std::string id;                  // never empty
  std::string author = "unknown";  // "unknown" when the page names none
  std::string text;                // at most 600 characters
  int64_t like_count = 0;
  int64_t reply_count = 0;
  std::string url;
  std::string created_at;  // RFC 3339 "+00:00", decimal seconds, or ""
  bool operator==(const ThreadsPost&) const = default;
};

struct TumblrPost {
  std::string title;
  std::string url;
  std::string description;  // plain text, at most 600 characters
  std::string published_at;
  std::string tag;  // the normalised tag the feed was read for
  bool operator==(const TumblrPost&) const = default;
};

// ---- TikTok ----

struct TikTokTrendPoint {
  int64_t time = 0;  // never 0
  double value = 0;
  bool operator==(const TikTokTrendPoint&) const = default;
};

struct TikTokTrendingHashtag {
  int32_t rank = 0;
  std::string hashtag_id;
  std::string hashtag_name;  // never empty
  int64_t publish_count = 0;
  int64_t video_views = 0;
  std::vector<TikTokTrendPoint> trend;
  bool operator==(const TikTokTrendingHashtag&) const = default;
};

// One video's counts. The sources give it no JSON form of its own; the
// signal command writes it with record_json as its fields.
struct TikTokVideoStats {
  std::string video_id;
  std::string author;
  int64_t like_count = 0;
  int64_t play_count = 0;
  int64_t comment_count = 0;
  int64_t share_count = 0;
  int64_t collect_count = 0;
  bool operator==(const TikTokVideoStats&) const = default;
};

// ---- X ----

// One post of a mirror's search page (no JSON form of its own, as above).
struct NitterTweet {
  std::string handle;  // without "@"
  std::string display_name;
  std::string date;  // as the mirror wrote it
  std::string text;  // at most 500 characters
  std::string url;
  int64_t replies = 0;
  int64_t retweets = 0;
  int64_t likes = 0;
  bool operator==(const NitterTweet&) const = default;
};

struct TwitterProfileSnapshot {
  std::string screen_name;
  std::string name;
  std::string description;  // at most 400 characters
  int64_t followers = 0;
  int64_t following = 0;
  int64_t tweets = 0;
  int64_t media_count = 0;
  int64_t likes = 0;
  std::string url;
  bool operator==(const TwitterProfileSnapshot&) const = default;
};

struct TwitterTweetSnapshot {
  std::string id;
  std::string author_handle;
  std::string author_name;
  std::string text;  // at most 800 characters
  int64_t likes = 0;
  int64_t retweets = 0;
  int64_t replies = 0;
  std::string created_at;
  std::string url;
  bool operator==(const TwitterTweetSnapshot&) const = default;
};

// ---- Instagram ----

// One public post or reel (no JSON form of its own, as above).
struct InstagramPost {
  std::string url;
  std::string title;
  std::string description;
  std::optional<std::string> image_url;
  bool operator==(const InstagramPost&) const = default;
};

nlohmann::json record_json(const RedditHit& r);
nlohmann::json record_json(const RedditComment& r);
nlohmann::json record_json(const PullPushPost& r);
nlohmann::json record_json(const YouTubeHit& r);
nlohmann::json record_json(const BlueskyPost& r);
nlohmann::json record_json(const MastodonPost& r);
nlohmann::json record_json(const ThreadsPost& r);
nlohmann::json record_json(const TumblrPost& r);
nlohmann::json record_json(const TikTokTrendingHashtag& r);  // trend: [{time, value}]
nlohmann::json record_json(const TikTokVideoStats& r);
nlohmann::json record_json(const NitterTweet& r);
nlohmann::json record_json(const TwitterProfileSnapshot& r);
nlohmann::json record_json(const TwitterTweetSnapshot& r);
nlohmann::json record_json(const InstagramPost& r);

}  // namespace quil::signals
