#include "signals/jikan.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "signals/extract.hpp"
#include "signals/json_in.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kJikanTimeoutSecs = 15;

// The English and romanised names of the portfolio's five titles, with
// the variants people type, and each title's Japanese name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kJikanFallbackNames = {{
    {"Frieren: Beyond Journey's End", "葬送のフリーレン"},
    {"Frieren Beyond Journey's End", "葬送のフリーレン"},
    {"Frieren", "葬送のフリーレン"},
    {"Sousou no Frieren", "葬送のフリーレン"},
    {"The Apothecary Diaries", "薬屋のひとりごと"},
    {"Apothecary Diaries", "薬屋のひとりごと"},
    {"Kusuriya no Hitorigoto", "薬屋のひとりごと"},
    {"Jujutsu Kaisen", "呪術廻戦"},
    {"JJK", "呪術廻戦"},
    {"Sorcery Fight", "呪術廻戦"},
    {"Jujutsu Kaisen: Sorcery Fight", "呪術廻戦"},
    {"Oshi no Ko", "【推しの子】"},
    {"[Oshi no Ko]", "【推しの子】"},
    {"Oshi No Ko", "【推しの子】"},
    {"My Star", "【推しの子】"},
    {"Bocchi the Rock!", "ぼっち・ざ・ろっく!"},
    {"Bocchi the Rock", "ぼっち・ざ・ろっく!"},
    {"Bocchi", "ぼっち・ざ・ろっく!"},
}};

template <class T, class F>
SourceResult<T> jikan_read_data(std::string_view word, const std::string& text, F read) {
  T out{};
  auto done = read_answer(text, [&](const JsonIn& root) { out = read(root.required("data")); });
  if (!done) {
    return std::unexpected(SourceError{.text = fmt::format("jikan {} parse: {}", word, done.error()),
                                       .kind = ErrorKind::ServiceFailed});
  }
  return out;
}

template <class T, class F>
auto jikan_each_item(F convert) {
  return [convert](const JsonIn& data) {
    std::vector<T> out;
    for (const JsonIn& item : data.items()) out.push_back(convert(item));
    return out;
  };
}

MalAnimeHit jikan_read_anime(const JsonIn& a) {
  MalAnimeHit hit{.mal_id = a.req_i64("mal_id"), .title = a.req_str("title")};
  hit.title_english = a.opt_str("title_english");
  hit.url = a.req_str("url");
  hit.score = a.opt_f64("score");
  hit.members = a.opt_i64("members");
  if (auto images = a.optional("images")) {
    if (auto jpg = images->optional("jpg")) {
      auto large = jpg->opt_str("large_image_url");
      auto plain = jpg->opt_str("image_url");
      hit.image_url = large ? large : plain;
    }
  }
  return hit;
}

MalNews jikan_read_news(const JsonIn& n) {
  return MalNews{.title = n.opt_str("title").value_or(""),
                 .url = n.opt_str("url").value_or(""),
                 .date = n.opt_str("date").value_or(""),
                 .excerpt = cut_chars(n.opt_str("excerpt").value_or(""), 500)};
}

MalForumTopic jikan_read_topic(const JsonIn& t) {
  MalForumTopic topic{.title = t.opt_str("title").value_or(""), .url = t.opt_str("url").value_or("")};
  topic.comments_count = t.opt_i64("comments").value_or(0);
  if (auto last = t.optional("last_comment")) {
    topic.last_comment_url = last->opt_str("url");
    topic.last_comment = cut_chars(last->opt_str("body").value_or(""), 500);
  }
  return topic;
}

MalReview jikan_read_review(const JsonIn& r) {
  MalReview review{.user_name = r.required("user").req_str("username")};
  review.score = r.opt_i32("score").value_or(0);
  review.review = cut_chars(r.opt_str("review").value_or(""), 2000);
  if (auto reactions = r.optional("reactions")) review.reactions_overall = reactions->opt_i64("overall").value_or(0);
  review.url = r.opt_str("url").value_or("");
  return review;
}

MalRecommendation jikan_read_recommendation(const JsonIn& r) {
  const JsonIn entry = r.required("entry");
  return MalRecommendation{.recommended_mal_id = entry.req_i64("mal_id"),
                           .recommended_title = entry.req_str("title"),
                           .votes = r.opt_i64("votes").value_or(0),
                           .url = entry.req_str("url")};
}

MalStatistics jikan_read_statistics(const JsonIn& s) {
  MalStatistics stats{.watching = s.opt_i64("watching").value_or(0),
                      .completed = s.opt_i64("completed").value_or(0),
                      .on_hold = s.opt_i64("on_hold").value_or(0),
                      .dropped = s.opt_i64("dropped").value_or(0),
                      .plan_to_watch = s.opt_i64("plan_to_watch").value_or(0),
                      .total = s.opt_i64("total").value_or(0)};
  if (auto scores = s.optional("scores")) {
    for (const JsonIn& b : scores->items()) {
      stats.scores.push_back(MalScoreBucket{.score = b.opt_i32("score").value_or(0),
                                            .votes = b.opt_i64("votes").value_or(0),
                                            .percentage = b.opt_f64("percentage").value_or(0.0)});
    }
  }
  return stats;
}

}  // namespace

MalClient::MalClient(MalClientOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kJikanTimeoutSecs, kApiUserAgent)),
      sleep_(std::move(options.sleep)) {}

SourceResult<std::string> MalClient::get(std::string_view word, const std::string& path_and_query) const {
  sleep_(kJikanPause);
  auto text = endpoint_.get(path_and_query);
  if (text) return std::move(*text);
  const std::string prefix = fmt::format("jikan {} ", word);
  return std::unexpected(source_error(
      text.error(), StepTexts{.send = prefix + "request: {}", .status = prefix + "HTTP {}", .body = prefix + "parse: {}"}));
}

SourceResult<std::vector<MalAnimeHit>> MalClient::search_anime(std::string_view title) const {
  auto hits = call_jikan_search(title);
  if (!hits || !hits->empty()) return hits;
  auto japanese = english_to_jp_fallback(title);
  if (!japanese) return hits;
  util::logger("quil::signals::mal")->info("[mal] 0件 fallback: en='{}' → jp='{}'", title, *japanese);
  return call_jikan_search(*japanese);
}

SourceResult<std::vector<MalAnimeHit>> MalClient::call_jikan_search(std::string_view query) const {
  auto text = get("search", "/anime?q=" + urlencode(query) + "&limit=3");
  if (!text) return std::unexpected(text.error());
  return jikan_read_data<std::vector<MalAnimeHit>>("search", *text, jikan_each_item<MalAnimeHit>(jikan_read_anime));
}

SourceResult<std::vector<MalNews>> MalClient::fetch_news(int64_t mal_id) const {
  auto text = get("news", fmt::format("/anime/{}/news", mal_id));
  if (!text) return std::unexpected(text.error());
  return jikan_read_data<std::vector<MalNews>>("news", *text, jikan_each_item<MalNews>(jikan_read_news));
}

SourceResult<std::vector<MalForumTopic>> MalClient::fetch_forum(int64_t mal_id) const {
  auto text = get("forum", fmt::format("/anime/{}/forum?filter=all", mal_id));
  if (!text) return std::unexpected(text.error());
  return jikan_read_data<std::vector<MalForumTopic>>("forum", *text, jikan_each_item<MalForumTopic>(jikan_read_topic));
}

SourceResult<std::vector<MalReview>> MalClient::fetch_reviews(int64_t mal_id) const {
  auto text = get("reviews", fmt::format("/anime/{}/reviews", mal_id));
  if (!text) return std::unexpected(text.error());
  return jikan_read_data<std::vector<MalReview>>("reviews", *text, jikan_each_item<MalReview>(jikan_read_review));
}

SourceResult<std::vector<MalRecommendation>> MalClient::fetch_recommendations(int64_t mal_id) const {
  auto text = get("recommendations", fmt::format("/anime/{}/recommendations", mal_id));
  if (!text) return std::unexpected(text.error());
  return jikan_read_data<std::vector<MalRecommendation>>("recommendations", *text,
                                                   jikan_each_item<MalRecommendation>(jikan_read_recommendation));
}

SourceResult<MalStatistics> MalClient::fetch_statistics(int64_t mal_id) const {
  auto text = get("statistics", fmt::format("/anime/{}/statistics", mal_id));
  if (!text) return std::unexpected(text.error());
  return jikan_read_data<MalStatistics>("statistics", *text, jikan_read_statistics);
}

std::optional<std::string> english_to_jp_fallback(std::string_view title) {
  const std::string_view name = util::trim_white_space(title);
  for (const auto& [english, japanese] : kJikanFallbackNames) {
    if (english == name) return std::string(japanese);
  }
  return std::nullopt;
}

}  // namespace quil::signals
