#include "signals/records.hpp"

#include "util/json_fields.hpp"

namespace quil::signals {

nlohmann::json record_json(const AnimeHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, title_romaji, title_english, title_native, average_score,
                             popularity, favourites, season_year, status, site_url, image_url);
}

nlohmann::json record_json(const AniListReview& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, summary, body, score, rating, rating_amount, user_name, site_url);
}

nlohmann::json record_json(const AniListThread& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, title, body, reply_count, view_count, site_url);
}

nlohmann::json record_json(const AniListThreadComment& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, id, comment, like_count, user_name, site_url);
}

nlohmann::json record_json(const AniListRecommendation& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, rating, recommended_id, recommended_title, mean_score, site_url);
}

nlohmann::json record_json(const MalAnimeHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, mal_id, title, title_english, url, score, members, image_url);
}

nlohmann::json record_json(const MalNews& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, date, excerpt);
}

nlohmann::json record_json(const MalForumTopic& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, last_comment, last_comment_url, comments_count);
}

nlohmann::json record_json(const MalReview& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, user_name, score, review, reactions_overall, url);
}

nlohmann::json record_json(const MalRecommendation& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, recommended_mal_id, recommended_title, votes, url);
}

nlohmann::json record_json(const MalStatistics& r) {
  nlohmann::json scores = nlohmann::json::array();
  for (const auto& b : r.scores) scores.push_back({{"score", b.score}, {"votes", b.votes}, {"percentage", b.percentage}});
  return {{"watching", r.watching},   {"completed", r.completed},         {"on_hold", r.on_hold},
          {"dropped", r.dropped},     {"plan_to_watch", r.plan_to_watch}, {"total", r.total},
          {"scores", std::move(scores)}};
}

nlohmann::json record_json(const NewsHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, published_at, description, lang);
}

nlohmann::json record_json(const AnnHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, published_at, summary);
}

nlohmann::json record_json(const AnimeSukiHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, author, forum, snippet);
}

nlohmann::json record_json(const AmiAmiHit& r) {
  return QUIL_JSON_FIELDS_AS(nlohmann::json, r, title, url, item_code, thumbnail, price_text, status);
}

nlohmann::json forum_post_json(const MalForumTopicMeta& topic, const MalForumPost& post) {
  return {{"author", post.user},         {"body", post.body},          {"date_utc", post.posted_at},
          {"post_id", post.message_id}, {"topic_id", topic.topic_id}, {"topic_title", topic.title}};
}

}  // namespace quil::signals
