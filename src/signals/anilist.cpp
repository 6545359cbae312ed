#include "signals/anilist.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "security/key_manager.hpp"
#include "signals/extract.hpp"
#include "signals/json_in.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::signals {

const std::string_view kAniListSearchQuery = R"(
query ($search: String) {
  Page(perPage: 10) {
    media(search: $search, type: ANIME) {
      id
      title { romaji english native }
      averageScore
      popularity
      favourites
      seasonYear
      siteUrl
      status
      coverImage { large extraLarge medium }
    }
  }
}
)";

const std::string_view kAniListReviewsQuery = R"(
query Reviews($mediaId: Int!) {
  Page(page: 1, perPage: 25) {
    reviews(mediaId: $mediaId, sort: RATING_DESC) {
      id
      summary
      body(asHtml: false)
      score
      rating
      ratingAmount
      user { name }
      siteUrl
    }
  }
}
)";

const std::string_view kAniListThreadsQuery = R"(
query Threads($mediaCategoryId: Int!) {
  Page(page: 1, perPage: 15) {
    threads(mediaCategoryId: $mediaCategoryId, sort: REPLIED_AT_DESC) {
      id
      title
      body(asHtml: false)
      replyCount
      viewCount
      siteUrl
    }
  }
}
)";

const std::string_view kAniListThreadCommentsQuery = R"(
query ThreadComments($threadId: Int!) {
  Page(page: 1, perPage: 30) {
    threadComments(threadId: $threadId) {
      id
      comment(asHtml: false)
      likeCount
      user { name }
      siteUrl
    }
  }
}
)";

const std::string_view kAniListRecommendationsQuery = R"(
query Recommendations($mediaId: Int!) {
  Page(page: 1, perPage: 15) {
    recommendations(mediaId: $mediaId, sort: RATING_DESC) {
      rating
      mediaRecommendation {
        id
        title { english romaji native }
        meanScore
        siteUrl
      }
    }
  }
}
)";

namespace {

constexpr uint64_t kAniListTimeoutSecs = 20;
constexpr size_t kAniListErrorBodyChars = 200;

std::optional<std::string> anilist_cut_optional(std::optional<std::string> text, size_t max_chars) {
  if (text) return cut_chars(*text, max_chars);
  return text;
}

// The "name" of a "user" member, absent when either is.
std::optional<std::string> anilist_user_name_of(const JsonIn& element) {
  auto user = element.optional("user");
  return user ? user->opt_str("name") : std::nullopt;
}

AnimeHit anilist_read_media(const JsonIn& m) {
  AnimeHit hit{.id = m.req_i64("id")};
  const JsonIn title = m.required("title");
  hit.title_romaji = title.opt_str("romaji");
  hit.title_english = title.opt_str("english");
  hit.title_native = title.opt_str("native");
  hit.average_score = m.opt_i32("averageScore");
  hit.popularity = m.opt_i64("popularity");
  hit.favourites = m.opt_i64("favourites");
  hit.season_year = m.opt_i32("seasonYear");
  hit.site_url = m.opt_str("siteUrl");
  hit.status = m.opt_str("status");
  if (auto cover = m.optional("coverImage")) {
    auto extra_large = cover->opt_str("extraLarge");
    auto large = cover->opt_str("large");
    auto medium = cover->opt_str("medium");
    hit.image_url = extra_large ? extra_large : large ? large : medium;
  }
  return hit;
}

AniListReview anilist_read_review(const JsonIn& r) {
  return AniListReview{.id = r.req_i64("id"),
                       .summary = r.opt_str("summary"),
                       .body = anilist_cut_optional(r.opt_str("body"), 2000),
                       .score = r.opt_i32("score"),
                       .rating = r.opt_i64("rating"),
                       .rating_amount = r.opt_i64("ratingAmount"),
                       .user_name = anilist_user_name_of(r),
                       .site_url = r.opt_str("siteUrl")};
}

AniListThread anilist_read_thread(const JsonIn& t) {
  return AniListThread{.id = t.req_i64("id"),
                       .title = t.opt_str("title"),
                       .body = anilist_cut_optional(t.opt_str("body"), 1500),
                       .reply_count = t.opt_i64("replyCount"),
                       .view_count = t.opt_i64("viewCount"),
                       .site_url = t.opt_str("siteUrl")};
}

AniListThreadComment anilist_read_comment(const JsonIn& c) {
  return AniListThreadComment{.id = c.req_i64("id"),
                              .comment = anilist_cut_optional(c.opt_str("comment"), 800),
                              .like_count = c.opt_i64("likeCount"),
                              .user_name = anilist_user_name_of(c),
                              .site_url = c.opt_str("siteUrl")};
}

// An element without a recommended media is left out.
std::optional<AniListRecommendation> anilist_read_recommendation(const JsonIn& r) {
  auto rating = r.opt_i64("rating");
  auto media = r.optional("mediaRecommendation");
  if (!media) return std::nullopt;
  AniListRecommendation rec{.rating = rating, .recommended_id = media->req_i64("id")};
  const JsonIn title = media->required("title");
  auto english = title.opt_str("english");
  auto romaji = title.opt_str("romaji");
  auto native = title.opt_str("native");
  rec.recommended_title = english ? *english : romaji ? *romaji : native ? *native : std::string();
  rec.mean_score = media->opt_i32("meanScore");
  rec.site_url = media->opt_str("siteUrl");
  return rec;
}

// Reads a GraphQL answer whose data.Page holds the list `list`; each
// element becomes zero or one record. The answer is read whole before its
// errors count, so a broken data fails as a parse error.
template <class T, class F>
AniListResult<T> anilist_read_page(std::string_view op, const std::string& text, std::string_view list, F convert) {
  std::vector<T> records;
  std::optional<std::vector<std::string>> messages;
  auto read = read_answer(text, [&](const JsonIn& root) {
    root.object();
    if (auto errors = root.optional("errors")) {
      messages.emplace();
      for (const JsonIn& e : errors->items()) messages->push_back(e.req_str("message"));
    }
    auto data = root.optional("data");
    if (!data) return;
    for (const JsonIn& element : data->required("Page").required(list).items()) {
      if (std::optional<T> record = convert(element)) records.push_back(std::move(*record));
    }
  });
  if (!read) {
    return std::unexpected(VerticalError{.kind = VerticalError::Kind::Message,
                                         .text = fmt::format("anilist {}parse: {}", op, read.error())});
  }
  if (messages) {
    return std::unexpected(VerticalError{.kind = VerticalError::Kind::DataSource,
                                         .text = fmt::format("anilist {}graphql: {}", op, fmt::join(*messages, "; "))});
  }
  return records;
}

template <class T, class F>
auto anilist_always(F f) {
  return [f](const JsonIn& element) { return std::optional<T>(f(element)); };
}

}  // namespace

AniListClient::AniListClient(AniListOptions options)
    : token_(options.token && !options.token->empty() && util::is_valid_utf8(*options.token) ? std::move(options.token)
                                                                                              : std::nullopt),
      endpoint_(std::move(options.address), SourceHttp::shared(kAniListTimeoutSecs)) {
  if (token_) util::logger("quil::signals::anilist")->info("AniListClient: using QUIL_ANILIST_TOKEN (1500 req/min)");
}

AniListClient AniListClient::from_env(const security::KeyManager* keys) {
  std::optional<std::string> token;
  if (keys != nullptr) {
    if (auto found = keys->get_key(kAniListTokenSecret); found && *found) token = std::move(**found);
  }
  if (!token) {
    if (const char* value = std::getenv("QUIL_ANILIST_TOKEN")) token = value;
  }
  return AniListClient(AniListOptions{.token = std::move(token)});
}

http::Request AniListClient::post_graphql(std::string_view query, const nlohmann::json& variables) const {
  http::Request request = http::Request::post(endpoint_.base());
  if (token_) request.header("Authorization", "Bearer " + *token_);
  request.json(nlohmann::json{{"query", std::string(query)}, {"variables", variables}});
  return request;
}

std::expected<std::string, VerticalError> AniListClient::run(std::string_view op, std::string_view query,
                                                             const nlohmann::json& variables) const {
  auto text = endpoint_.send(post_graphql(query, variables));
  if (text) return std::move(*text);
  const FetchError& e = text.error();
  switch (e.step) {
    case FetchError::Step::Send:
      return std::unexpected(VerticalError{
          .kind = e.kind() == ErrorKind::Network ? VerticalError::Kind::Network : VerticalError::Kind::Message,
          .text = e.text});
    case FetchError::Step::Status:
      return std::unexpected(
          VerticalError{.kind = VerticalError::Kind::DataSource,
                        .text = fmt::format("anilist {}http {}: {}", op, e.text, cut_chars(e.body, kAniListErrorBodyChars)),
                        .status = e.status});
    case FetchError::Step::Body: break;
  }
  return std::unexpected(
      VerticalError{.kind = VerticalError::Kind::Message, .text = fmt::format("anilist {}parse: {}", op, e.text)});
}

AniListResult<AnimeHit> AniListClient::search_anime(std::string_view search) const {
  auto text = run("", kAniListSearchQuery, {{"search", std::string(search)}});
  if (!text) return std::unexpected(text.error());
  return anilist_read_page<AnimeHit>("", *text, "media", anilist_always<AnimeHit>(anilist_read_media));
}

AniListResult<AniListReview> AniListClient::fetch_reviews(int64_t media_id) const {
  auto text = run("reviews ", kAniListReviewsQuery, {{"mediaId", media_id}});
  if (!text) return std::unexpected(text.error());
  return anilist_read_page<AniListReview>("reviews ", *text, "reviews", anilist_always<AniListReview>(anilist_read_review));
}

AniListResult<AniListThread> AniListClient::fetch_threads(int64_t media_id) const {
  auto text = run("threads ", kAniListThreadsQuery, {{"mediaCategoryId", media_id}});
  if (!text) return std::unexpected(text.error());
  return anilist_read_page<AniListThread>("threads ", *text, "threads", anilist_always<AniListThread>(anilist_read_thread));
}

AniListResult<AniListThreadComment> AniListClient::fetch_thread_comments(int64_t thread_id) const {
  auto text = run("thread comments ", kAniListThreadCommentsQuery, {{"threadId", thread_id}});
  if (!text) return std::unexpected(text.error());
  return anilist_read_page<AniListThreadComment>("thread comments ", *text, "threadComments",
                                         anilist_always<AniListThreadComment>(anilist_read_comment));
}

AniListResult<AniListRecommendation> AniListClient::fetch_recommendations(int64_t media_id) const {
  auto text = run("recommendations ", kAniListRecommendationsQuery, {{"mediaId", media_id}});
  if (!text) return std::unexpected(text.error());
  return anilist_read_page<AniListRecommendation>("recommendations ", *text, "recommendations", anilist_read_recommendation);
}

}  // namespace quil::signals
