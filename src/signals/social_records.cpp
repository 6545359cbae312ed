#include "signals/social_records.hpp"

#include "util/json_fields.hpp"

namespace quil::signals {

nlohmann::json record_json(const RedditHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, language, subreddit, title, selftext, permalink, score, created_utc,
                             author);
}

nlohmann::json record_json(const RedditComment& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, language, body, author, score, permalink, parent_post_title, subreddit);
}

nlohmann::json record_json(const PullPushPost& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, name, permalink, subreddit, title, selftext, author, language,
                             score, num_comments, created_utc);
}

nlohmann::json record_json(const YouTubeHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, video_id, channel_id, title, description, channel_title, published_at,
                             url);
}

nlohmann::json record_json(const BlueskyPost& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, uri, handle, display_name, text, like_count, reply_count, repost_count,
                             indexed_at, url);
}

nlohmann::json record_json(const MastodonPost& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, author, username, content, favourites_count, reblogs_count,
                             replies_count, url, created_at);
}

nlohmann::json record_json(const ThreadsPost& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, author, text, like_count, reply_count, url, created_at);
}

nlohmann::json record_json(const TumblrPost& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, description, published_at, tag);
}

nlohmann::json record_json(const TikTokTrendingHashtag& r) {
  nlohmann::json trend = nlohmann::json::array();
  for (const TikTokTrendPoint& p : r.trend) trend.push_back({{"time", p.time}, {"value", p.value}});
  return {{"rank", r.rank},
          {"hashtag_id", r.hashtag_id},
          {"hashtag_name", r.hashtag_name},
          {"publish_count", r.publish_count},
          {"video_views", r.video_views},
          {"trend", std::move(trend)}};
}

nlohmann::json record_json(const TikTokVideoStats& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, video_id, author, like_count, play_count, comment_count, share_count,
                             collect_count);
}

nlohmann::json record_json(const NitterTweet& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, handle, display_name, date, text, url, replies, retweets, likes);
}

nlohmann::json record_json(const TwitterProfileSnapshot& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, screen_name, name, description, followers, following, tweets,
                             media_count, likes, url);
}

nlohmann::json record_json(const TwitterTweetSnapshot& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, author_handle, author_name, text, likes, retweets, replies,
                             created_at, url);
}

nlohmann::json record_json(const InstagramPost& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, url, title, description, image_url);
}

}  // namespace quil::signals
