// The records the signal sources return, and their JSON forms: the value
// an ExternalSignal carries for each kind of hit.
//
// Every JSON form is an object whose keys are exactly the record's field
// names, each always present: texts as strings, integers as integers,
// floats as numbers, an absent optional field as null. The objects are
// nlohmann::json values, so their text lists the keys in ascending byte
// order, not in field order (for MalAnimeHit: image_url, mal_id, members,
// score, title, title_english, url).
//
// Texts taken from a service are cut by characters (code points), never in
// the middle of one; the limits are given beside the fields.
//
// Plain values; record_json is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quil::signals {

// ---- AniList ----

struct AnimeHit {
  int64_t id = 0;
  std::optional<std::string> title_romaji;
  std::optional<std::string> title_english;
  std::optional<std::string> title_native;
  std::optional<int32_t> average_score;
  std::optional<int64_t> popularity;
  std::optional<int64_t> favourites;
  std::optional<int32_t> season_year;
  std::optional<std::string> status;    // as the service names it
  std::optional<std::string> site_url;  // the media's page
  std::optional<std::string> image_url;  // cover: extraLarge, else large, else medium
  bool operator==(const AnimeHit&) const = default;
};

struct AniListReview {
  int64_t id = 0;
  std::optional<std::string> summary;
  std::optional<std::string> body;  // at most 2000 characters
  std::optional<int32_t> score;
  std::optional<int64_t> rating;
  std::optional<int64_t> rating_amount;
  std::optional<std::string> user_name;
  std::optional<std::string> site_url;
  bool operator==(const AniListReview&) const = default;
};

struct AniListThread {
  int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> body;  // at most 1500 characters
  std::optional<int64_t> reply_count;
  std::optional<int64_t> view_count;
  std::optional<std::string> site_url;
  bool operator==(const AniListThread&) const = default;
};

struct AniListThreadComment {
  int64_t id = 0;
  std::optional<std::string> comment;  // at most 800 characters
  std::optional<int64_t> like_count;
  std::optional<std::string> user_name;
  std::optional<std::string> site_url;
  bool operator==(const AniListThreadComment&) const = default;
};

struct AniListRecommendation {
  std::optional<int64_t> rating;
  int64_t recommended_id = 0;
  std::string recommended_title;  // english, else romaji, else native, else ""
  std::optional<int32_t> mean_score;
  std::optional<std::string> site_url;
  bool operator==(const AniListRecommendation&) const = default;
};

// ---- MyAnimeList through Jikan ----

struct MalAnimeHit {
  int64_t mal_id = 0;
  std::string title;
  std::optional<std::string> title_english;
  std::string url;  // the title's page on MyAnimeList
  std::optional<double> score;
  std::optional<int64_t> members;
  std::optional<std::string> image_url;  // jpg large_image_url, else jpg image_url
  bool operator==(const MalAnimeHit&) const = default;
};

struct MalNews {
  std::string title;
  std::string url;
  std::string date;     // as received
  std::string excerpt;  // at most 500 characters
  bool operator==(const MalNews&) const = default;
};

struct MalForumTopic {
  std::string title;
  std::string url;
  std::string last_comment;  // at most 500 characters
  std::optional<std::string> last_comment_url;
  int64_t comments_count = 0;
  bool operator==(const MalForumTopic&) const = default;
};

struct MalReview {
  std::string user_name;
  int32_t score = 0;
  std::string review;  // at most 2000 characters
  int64_t reactions_overall = 0;
  std::string url;
  bool operator==(const MalReview&) const = default;
};

struct MalRecommendation {
  int64_t recommended_mal_id = 0;
  std::string recommended_title;
  int64_t votes = 0;
  std::string url;  // the recommended title's page
  bool operator==(const MalRecommendation&) const = default;
};

struct MalScoreBucket {
  int32_t score = 0;
  int64_t votes = 0;
  double percentage = 0;
  bool operator==(const MalScoreBucket&) const = default;
};

struct MalStatistics {
  int64_t watching = 0;
  int64_t completed = 0;
  int64_t on_hold = 0;
  int64_t dropped = 0;
  int64_t plan_to_watch = 0;
  int64_t total = 0;
  std::vector<MalScoreBucket> scores;
  bool operator==(const MalStatistics&) const = default;
};

// ---- News, forum and shop pages ----

// One Google News feed item.
struct NewsHit {
  std::string title;
  std::string url;
  std::string published_at;  // as the feed writes it
  std::string description;   // markup removed, white space collapsed
  std::string lang;          // the language the search was made for
  bool operator==(const NewsHit&) const = default;
};

// One Anime News Network article of a search page.
struct AnnHit {
  std::string title;
  std::string url;
  std::string published_at;  // the first datetime after the headline, as written
  std::string summary;       // at most 400 characters
  bool operator==(const AnnHit&) const = default;
};

// One AnimeSuki thread of a search page.
struct AnimeSukiHit {
  std::string title;
  std::string url;
  std::string author;
  std::string forum;
  std::string snippet;  // at most 400 characters
  bool operator==(const AnimeSukiHit&) const = default;
};

// One AmiAmi shop item of a search page. Its JSON form has no entity
// decoded: texts stay as the page has them.
struct AmiAmiHit {
  std::string title;  // never empty
  std::string url;
  std::string item_code;
  std::optional<std::string> thumbnail;
  std::string price_text;
  std::string status;
  bool operator==(const AmiAmiHit&) const = default;
};

// One topic listed on a title's MyAnimeList forum page.
struct MalForumTopicMeta {
  int64_t topic_id = 0;
  std::string title;  // trimmed, entities decoded
  std::string url;    // <MAL base>/forum/?topicid=<id>
  bool operator==(const MalForumTopicMeta&) const = default;
};

// One post of a MyAnimeList forum topic page.
struct MalForumPost {
  int64_t message_id = 0;
  std::string user;       // entities decoded
  int64_t posted_at = 0;  // seconds since 1970; 0 when the page gives none
  std::string body;       // at most 2000 characters
  int64_t topic_id = 0;
  bool operator==(const MalForumPost&) const = default;
};

nlohmann::json record_json(const AnimeHit& r);
nlohmann::json record_json(const AniListReview& r);
nlohmann::json record_json(const AniListThread& r);
nlohmann::json record_json(const AniListThreadComment& r);
nlohmann::json record_json(const AniListRecommendation& r);
nlohmann::json record_json(const MalAnimeHit& r);
nlohmann::json record_json(const MalNews& r);
nlohmann::json record_json(const MalForumTopic& r);
nlohmann::json record_json(const MalReview& r);
nlohmann::json record_json(const MalRecommendation& r);
nlohmann::json record_json(const MalStatistics& r);  // scores: [{percentage, score, votes}]
nlohmann::json record_json(const NewsHit& r);
nlohmann::json record_json(const AnnHit& r);
nlohmann::json record_json(const AnimeSukiHit& r);
nlohmann::json record_json(const AmiAmiHit& r);

// The value of a "mal-forum-post" signal: {"author", "body", "date_utc",
// "post_id", "topic_id", "topic_title"} from the post and its topic.
nlohmann::json forum_post_json(const MalForumTopicMeta& topic, const MalForumPost& post);

}  // namespace quil::signals
