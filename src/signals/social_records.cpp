#include "signals/social_records.hpp"

namespace quil::signals {
namespace {

template <class T>
nlohmann::json social_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json record_json(const RedditHit& r) {
  return {{"language", social_or_null(r.language)},
          {"subreddit", r.subreddit},
          {"title", r.title},
          {"selftext", r.selftext},
          {"permalink", r.permalink},
          {"score", r.score},
          {"created_utc", r.created_utc},
          {"author", r.author}};
}

nlohmann::json record_json(const RedditComment& r) {
  return {{"language", social_or_null(r.language)},
          {"body", r.body},
          {"author", r.author},
          {"score", r.score},
          {"permalink", r.permalink},
          {"parent_post_title", r.parent_post_title},
          {"subreddit", r.subreddit}};
}

nlohmann::json record_json(const PullPushPost& r) {
  return {{"id", r.id},
          {"name", r.name},
          {"permalink", r.permalink},
          {"subreddit", r.subreddit},
          {"title", r.title},
          {"selftext", r.selftext},
          {"author", r.author},
          {"language", social_or_null(r.language)},
          {"score", r.score},
          {"num_comments", r.num_comments},
          {"created_utc", r.created_utc}};
}

nlohmann::json record_json(const YouTubeHit& r) {
  return {{"video_id", social_or_null(r.video_id)},
          {"channel_id", social_or_null(r.channel_id)},
          {"title", r.title},
          {"description", r.description},
          {"channel_title", r.channel_title},
          {"published_at", r.published_at},
          {"url", social_or_null(r.url)}};
}

nlohmann::json record_json(const BlueskyPost& r) {
  return {{"uri", r.uri},
          {"handle", r.handle},
          {"display_name", r.display_name},
          {"text", r.text},
          {"like_count", r.like_count},
          {"reply_count", r.reply_count},
          {"repost_count", r.repost_count},
          {"indexed_at", r.indexed_at},
          {"url", r.url}};
}

nlohmann::json record_json(const MastodonPost& r) {
  return {{"id", r.id},
          {"author", r.author},
          {"username", r.username},
          {"content", r.content},
          {"favourites_count", r.favourites_count},
          {"reblogs_count", r.reblogs_count},
          {"replies_count", r.replies_count},
          {"url", r.url},
          {"created_at", r.created_at}};
}

nlohmann::json record_json(const ThreadsPost& r) {
  return {{"id", r.id},
          {"author", r.author},
          {"text", r.text},
          {"like_count", r.like_count},
          {"reply_count", r.reply_count},
          {"url", r.url},
          {"created_at", r.created_at}};
}

nlohmann::json record_json(const TumblrPost& r) {
  return {{"title", r.title},
          {"url", r.url},
          {"description", r.description},
          {"published_at", r.published_at},
          {"tag", r.tag}};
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
  return {{"video_id", r.video_id},         {"author", r.author},
          {"like_count", r.like_count},     {"play_count", r.play_count},
          {"comment_count", r.comment_count}, {"share_count", r.share_count},
          {"collect_count", r.collect_count}};
}

nlohmann::json record_json(const NitterTweet& r) {
  return {{"handle", r.handle}, {"display_name", r.display_name}, {"date", r.date},
          {"text", r.text},     {"url", r.url},                   {"replies", r.replies},
          {"retweets", r.retweets}, {"likes", r.likes}};
}

nlohmann::json record_json(const TwitterProfileSnapshot& r) {
  return {{"screen_name", r.screen_name},
          {"name", r.name},
          {"description", r.description},
          {"followers", r.followers},
          {"following", r.following},
          {"tweets", r.tweets},
          {"media_count", r.media_count},
          {"likes", r.likes},
          {"url", r.url}};
}

nlohmann::json record_json(const TwitterTweetSnapshot& r) {
  return {{"id", r.id},
          {"author_handle", r.author_handle},
          {"author_name", r.author_name},
          {"text", r.text},
          {"likes", r.likes},
          {"retweets", r.retweets},
          {"replies", r.replies},
          {"created_at", r.created_at},
          {"url", r.url}};
}

nlohmann::json record_json(const InstagramPost& r) {
  return {{"url", r.url},
          {"title", r.title},
          {"description", r.description},
          {"image_url", social_or_null(r.image_url)}};
}

}  // namespace quil::signals
