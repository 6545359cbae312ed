#include "signals/threads.hpp"

#include <fmt/format.h>

#include <limits>

#include "signals/extract.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kThreadsTimeoutSecs = 20;
constexpr size_t kThreadsMostPosts = 25;

const StepTexts kThreadsTexts{.send = "threads http: {}", .status = "threads status: {}", .body = "threads body: {}"};

std::optional<int64_t> threads_i64(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

const nlohmann::json* threads_member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<ThreadsPost> threads_read_edge(const nlohmann::json& edge, std::string_view tag_path) {
  const nlohmann::json* node_member = threads_member(edge, "node");
  const nlohmann::json& node = node_member != nullptr ? *node_member : edge;
  const nlohmann::json* id = threads_member(node, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  ThreadsPost post;
  post.id = id->get<std::string>();
  const nlohmann::json* caption = threads_member(node, "caption");
  if (caption != nullptr && caption->is_object()) {
    if (const nlohmann::json* text = threads_member(*caption, "text")) caption = text;
  }
  if (caption != nullptr && caption->is_string()) post.text = cut_chars(caption->get_ref<const std::string&>(), 600);
  const nlohmann::json* user = threads_member(node, "user");
  const nlohmann::json* username = user != nullptr ? threads_member(*user, "username") : nullptr;
  post.author = username != nullptr && username->is_string() ? username->get<std::string>() : "unknown";
  post.like_count = threads_i64(threads_member(node, "like_count")).value_or(0);
  const nlohmann::json* replies = threads_member(node, "text_post_app_reply_count");
  if (replies == nullptr) replies = threads_member(node, "comment_count");
  post.reply_count = threads_i64(replies).value_or(0);
  if (auto taken = threads_i64(threads_member(node, "taken_at"))) post.created_at = threads_time_text(*taken);
  post.url = fmt::format("{}/{}", tag_path, post.id);
  return post;
}

}  // namespace

std::string threads_time_text(int64_t secs) {
  // The civil calendar of proleptic Gregorian dates (H. Hinnant's
  // days-to-civil), in 64 bits, over the years -262144 to 262143 that
  // calendar libraries hold; beyond them the seconds are written as they are.
  const int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  const int64_t of_day = secs - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < -262144 || year > 262143) return std::to_string(secs);
  const std::string year_text = year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year_text, month, day, of_day / 3600, of_day / 60 % 60,
                     of_day % 60);
}

std::vector<ThreadsPost> extract_posts_from_html(std::string_view html, std::string_view tag, std::string_view base) {
  static const Pattern kScript(R"re((?s)<script type="application/json"[^>]*>(.*?)</script>)re");
  static const char* const kPointers[] = {"/data/data/edges", "/data/hashtag/threads/edges",
                                          "/xdt_api__v1__media__hashtag__recent__connection/edges"};
  const std::string tag_path = fmt::format("{}/tag/{}", base, urlencoding_simple(tag));
  std::vector<ThreadsPost> posts;
  kScript.each(html, [&](const Pattern::Match& m) {
    auto block = util::parse_json(m.group(1));
    if (!block) return true;
    bool yielded = false;
    for (const char* pointer : kPointers) {
      const nlohmann::json* at = json_member_path(*block, pointer);
      if (at == nullptr || !at->is_array()) continue;
      const nlohmann::json& edges = *at;
      for (size_t i = 0; i < edges.size() && i < kThreadsMostPosts; ++i) {
        if (auto post = threads_read_edge(edges[i], tag_path)) {
          posts.push_back(std::move(*post));
          yielded = true;
        }
      }
      if (yielded) break;
    }
    return posts.size() < kThreadsMostPosts;
  });
  if (posts.size() > kThreadsMostPosts) posts.resize(kThreadsMostPosts);
  return posts;
}

ThreadsClient::ThreadsClient(ThreadsOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kThreadsTimeoutSecs, kSafariUserAgent)) {}

SourceResult<std::vector<ThreadsPost>> ThreadsClient::fetch_tag(std::string_view tag) const {
  auto text = endpoint_.get("/tag/" + urlencoding_simple(tag), {{"Accept-Language", "en-US,en;q=0.9,ja;q=0.8"}});
  if (!text) {
    if (text.error().step == FetchError::Step::Status) {
      util::logger("quil::signals::threads")
          ->debug("threads tag={} status {} — degrading to empty", util::escape_for_log(tag), text.error().text);
      return std::vector<ThreadsPost>{};
    }
    return std::unexpected(source_error(text.error(), kThreadsTexts));
  }
  return extract_posts_from_html(*text, tag, endpoint_.base());
}

}  // namespace quil::signals
