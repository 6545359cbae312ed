#include "signals/records.hpp"

namespace quil::signals {
namespace {

template <class T>
nlohmann::json or_null_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json record_json(const AnimeHit& r) {
  return {{"id", r.id},
          {"title_romaji", or_null_value(r.title_romaji)},
          {"title_english", or_null_value(r.title_english)},
          {"title_native", or_null_value(r.title_native)},
          {"average_score", or_null_value(r.average_score)},
          {"popularity", or_null_value(r.popularity)},
          {"favourites", or_null_value(r.favourites)},
          {"season_year", or_null_value(r.season_year)},
          {"status", or_null_value(r.status)},
          {"site_url", or_null_value(r.site_url)},
          {"image_url", or_null_value(r.image_url)}};
}

nlohmann::json record_json(const AniListReview& r) {
  return {{"id", r.id},
          {"summary", or_null_value(r.summary)},
          {"body", or_null_value(r.body)},
          {"score", or_null_value(r.score)},
          {"rating", or_null_value(r.rating)},
          {"rating_amount", or_null_value(r.rating_amount)},
          {"user_name", or_null_value(r.user_name)},
          {"site_url", or_null_value(r.site_url)}};
}

nlohmann::json record_json(const AniListThread& r) {
  return {{"id", r.id},
          {"title", or_null_value(r.title)},
          {"body", or_null_value(r.body)},
          {"reply_count", or_null_value(r.reply_count)},
          {"view_count", or_null_value(r.view_count)},
          {"site_url", or_null_value(r.site_url)}};
}

nlohmann::json record_json(const AniListThreadComment& r) {
  return {{"id", r.id},
          {"comment", or_null_value(r.comment)},
          {"like_count", or_null_value(r.like_count)},
          {"user_name", or_null_value(r.user_name)},
          {"site_url", or_null_value(r.site_url)}};
}

nlohmann::json record_json(const AniListRecommendation& r) {
  return {{"rating", or_null_value(r.rating)},
          {"recommended_id", r.recommended_id},
          {"recommended_title", r.recommended_title},
          {"mean_score", or_null_value(r.mean_score)},
          {"site_url", or_null_value(r.site_url)}};
}

nlohmann::json record_json(const MalAnimeHit& r) {
  return {{"mal_id", r.mal_id},
          {"title", r.title},
          {"title_english", or_null_value(r.title_english)},
          {"url", r.url},
          {"score", or_null_value(r.score)},
          {"members", or_null_value(r.members)},
          {"image_url", or_null_value(r.image_url)}};
}

nlohmann::json record_json(const MalNews& r) {
  return {{"title", r.title}, {"url", r.url}, {"date", r.date}, {"excerpt", r.excerpt}};
}

nlohmann::json record_json(const MalForumTopic& r) {
  return {{"title", r.title},
          {"url", r.url},
          {"last_comment", r.last_comment},
          {"last_comment_url", or_null_value(r.last_comment_url)},
          {"comments_count", r.comments_count}};
}

nlohmann::json record_json(const MalReview& r) {
  return {{"user_name", r.user_name},
          {"score", r.score},
          {"review", r.review},
          {"reactions_overall", r.reactions_overall},
          {"url", r.url}};
}

nlohmann::json record_json(const MalRecommendation& r) {
  return {{"recommended_mal_id", r.recommended_mal_id},
          {"recommended_title", r.recommended_title},
          {"votes", r.votes},
          {"url", r.url}};
}

nlohmann::json record_json(const MalStatistics& r) {
  nlohmann::json scores = nlohmann::json::array();
  for (const auto& b : r.scores) scores.push_back({{"score", b.score}, {"votes", b.votes}, {"percentage", b.percentage}});
  return {{"watching", r.watching},   {"completed", r.completed},         {"on_hold", r.on_hold},
          {"dropped", r.dropped},     {"plan_to_watch", r.plan_to_watch}, {"total", r.total},
          {"scores", std::move(scores)}};
}

nlohmann::json record_json(const NewsHit& r) {
  return {{"title", r.title},
          {"url", r.url},
          {"published_at", r.published_at},
          {"description", r.description},
          {"lang", r.lang}};
}

nlohmann::json record_json(const AnnHit& r) {
  return {{"title", r.title}, {"url", r.url}, {"published_at", r.published_at}, {"summary", r.summary}};
}

nlohmann::json record_json(const AnimeSukiHit& r) {
  return {{"title", r.title}, {"url", r.url}, {"author", r.author}, {"forum", r.forum}, {"snippet", r.snippet}};
}

nlohmann::json record_json(const AmiAmiHit& r) {
  return {{"title", r.title},
          {"url", r.url},
          {"item_code", r.item_code},
          {"thumbnail", or_null_value(r.thumbnail)},
          {"price_text", r.price_text},
          {"status", r.status}};
}

nlohmann::json forum_post_json(const MalForumTopicMeta& topic, const MalForumPost& post) {
  return {{"author", post.user},         {"body", post.body},          {"date_utc", post.posted_at},
          {"post_id", post.message_id}, {"topic_id", topic.topic_id}, {"topic_title", topic.title}};
}

}  // namespace quil::signals
