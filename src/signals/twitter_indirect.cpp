#include "signals/twitter_indirect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "signals/extract.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kEmbedTimeoutSecs = 15;
constexpr size_t kEmbedMostPosts = 20;

// One title of the benchmark: the words that name it (any of them, or all
// of `every`), and its official account.
struct EmbedHandleRow {
  std::array<std::string_view, 4> any;
  std::array<std::string_view, 2> every;
  std::string_view handle;
};

constexpr std::array<EmbedHandleRow, 6> kEmbedHandles = {{
    {{"frieren", "フリーレン"}, {}, "Anime_Frieren"},
    {{"jujutsu kaisen", "呪術廻戦", "jjk"}, {}, "animejujutsu"},
    {{"oshi no ko", "推しの子"}, {}, "anime_oshinoko"},
    {{"bocchi", "ぼっち・ざ・ろっく"}, {}, "BTR_anime"},
    {{}, {"spy", "family"}, "spyfamily_anime"},
    {{"chainsaw man", "チェンソーマン", "chainsawman"}, {}, "CHAINSAWMAN_PR"},
}};

const Pattern& embed_post_address() {
  static const Pattern pattern(R"re(https?://(?:twitter\.com|x\.com|fxtwitter\.com|fixupx\.com)/([A-Za-z0-9_]+)/status/([0-9]+))re");
  return pattern;
}

bool embed_row_matches(const EmbedHandleRow& row, std::string_view lower) {
  if (!row.every[0].empty()) {
    return std::all_of(row.every.begin(), row.every.end(),
                       [&](std::string_view w) { return w.empty() || lower.find(w) != std::string_view::npos; });
  }
  return std::any_of(row.any.begin(), row.any.end(),
                     [&](std::string_view w) { return !w.empty() && lower.find(w) != std::string_view::npos; });
}

const nlohmann::json* embed_member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

std::string embed_str(const nlohmann::json* o, std::string_view key) {
  const nlohmann::json* v = o != nullptr ? embed_member(*o, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t embed_i64(const nlohmann::json& o, std::string_view key) {
  const nlohmann::json* v = embed_member(o, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return v->get<int64_t>();
}

// The answer's object under `member` once its code says 200; errors worded by `what`.
SourceResult<nlohmann::json> embed_answer(std::string_view body, std::string_view what, std::string_view member) {
  auto parsed = util::parse_json(body);
  if (!parsed) {
    return std::unexpected(SourceError{.text = fmt::format("fxtw {} parse: {}", what, parsed.error()), .kind = ErrorKind::ServiceFailed});
  }
  const int64_t code = embed_i64(*parsed, "code");
  if (code != 200) {
    std::string message = embed_str(&*parsed, "message");
    const nlohmann::json* m = embed_member(*parsed, "message");
    if (m == nullptr || !m->is_string()) message = "non-200";
    return std::unexpected(SourceError{.text = fmt::format("fxtw {} non-ok: {}", what, message), .kind = ErrorKind::ServiceFailed});
  }
  const nlohmann::json* inner = embed_member(*parsed, member);
  if (inner == nullptr) {
    return std::unexpected(SourceError{.text = fmt::format("fxtw {}: missing {}", what, member), .kind = ErrorKind::ServiceFailed});
  }
  return *inner;
}

std::string embed_step_text(std::string_view what, const FetchError& e) {
  switch (e.step) {
    case FetchError::Step::Send: return fmt::format("fxtw {} http: {}", what, e.text);
    case FetchError::Step::Status: return fmt::format("fxtw {} status: {}", what, e.text);
    case FetchError::Step::Body: break;
  }
  return fmt::format("fxtw {} body: {}", what, e.text);
}

}  // namespace

std::vector<std::string> handles_for_topic(std::string_view topic, const std::optional<std::string>& alias) {
  std::vector<std::string> handles;
  auto collect = [&](std::string_view text) {
    const std::string lower = util::unicode_lower(text);
    for (const EmbedHandleRow& row : kEmbedHandles) {
      if (!embed_row_matches(row, lower)) continue;
      if (std::find(handles.begin(), handles.end(), row.handle) == handles.end()) handles.emplace_back(row.handle);
    }
  };
  collect(topic);
  if (alias) collect(*alias);
  return handles;
}

std::vector<std::string> extract_tweet_urls(std::string_view text) {
  std::vector<std::string> out;
  for (const Pattern::Match& m : embed_post_address().all(text)) out.emplace_back(m.group(0));
  return out;
}

std::optional<std::string> rewrite_to_fxtwitter(std::string_view address, std::string_view base) {
  auto m = embed_post_address().find(address);
  if (!m) return std::nullopt;
  return fmt::format("{}/{}/status/{}", base, m->group(1), m->group(2));
}

SourceResult<TwitterTweetSnapshot> parse_tweet(std::string_view body) {
  auto tweet = embed_answer(body, "tweet", "tweet");
  if (!tweet) return std::unexpected(tweet.error());
  const nlohmann::json& t = *tweet;
  TwitterTweetSnapshot out;
  if (const nlohmann::json* id = embed_member(t, "id")) {
    if (id->is_string()) {
      out.id = id->get<std::string>();
    } else if (id->is_number_integer() && (!id->is_number_unsigned() || id->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      out.id = id->dump();
    }
  }
  const nlohmann::json* author = embed_member(t, "author");
  out.author_handle = embed_str(author, "screen_name");
  out.author_name = embed_str(author, "name");
  out.text = cut_chars(embed_str(&t, "text"), 800);
  out.likes = embed_i64(t, "likes");
  out.retweets = embed_i64(t, "retweets");
  out.replies = embed_i64(t, "replies");
  out.created_at = embed_str(&t, "created_at");
  out.url = embed_str(&t, "url");
  return out;
}

SourceResult<TwitterProfileSnapshot> parse_profile(std::string_view body) {
  auto user = embed_answer(body, "profile", "user");
  if (!user) return std::unexpected(user.error());
  const nlohmann::json& u = *user;
  TwitterProfileSnapshot out;
  out.screen_name = embed_str(&u, "screen_name");
  out.name = embed_str(&u, "name");
  out.description = cut_chars(embed_str(&u, "description"), 400);
  out.followers = embed_i64(u, "followers");
  out.following = embed_i64(u, "following");
  out.tweets = embed_i64(u, "tweets");
  out.media_count = embed_i64(u, "media_count");
  out.likes = embed_i64(u, "likes");
  out.url = embed_str(&u, "url");
  return out;
}

TwitterIndirectClient::TwitterIndirectClient(TwitterIndirectOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kEmbedTimeoutSecs, kEmbedUserAgent)) {}

SourceResult<TwitterProfileSnapshot> TwitterIndirectClient::fetch_profile(std::string_view handle) const {
  auto text = endpoint_.get("/" + urlencoding_simple(handle));
  if (!text) return std::unexpected(SourceError{.text = embed_step_text("profile", text.error()), .kind = text.error().kind()});
  return parse_profile(*text);
}

SourceResult<TwitterTweetSnapshot> TwitterIndirectClient::fetch_tweet(std::string_view address) const {
  auto api = rewrite_to_fxtwitter(address, endpoint_.base());
  if (!api) {
    return std::unexpected(SourceError{.text = fmt::format("not a recognized tweet URL: {}", address), .kind = ErrorKind::InvalidInput});
  }
  auto text = endpoint_.send(http::Request::get(*api));
  if (!text) return std::unexpected(SourceError{.text = embed_step_text("tweet", text.error()), .kind = text.error().kind()});
  return parse_tweet(*text);
}

TwitterIndirectResult TwitterIndirectClient::gather_for_topic(std::string_view topic,
                                                              const std::optional<std::string>& alias,
                                                              std::string_view first_text,
                                                              std::string_view second_text) const {
  TwitterIndirectResult result;
  const std::vector<std::string> handles = handles_for_topic(topic, alias);
  result.path1_attempts = static_cast<uint32_t>(handles.size());
  for (const std::string& handle : handles) {
    auto profile = fetch_profile(handle);
    if (profile) {
      result.profiles.push_back(std::move(*profile));
    } else {
      util::logger("quil::signals::twitter_indirect")
          ->debug("twitter_indirect path1 {}: {}", handle, util::escape_for_log(profile.error().text));
    }
  }
  std::vector<std::string> candidates = extract_tweet_urls(first_text);
  result.path2_attempts = static_cast<uint32_t>(candidates.size());
  std::vector<std::string> second = extract_tweet_urls(second_text);
  result.path3_attempts = static_cast<uint32_t>(second.size());
  candidates.insert(candidates.end(), second.begin(), second.end());
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > kEmbedMostPosts) candidates.resize(kEmbedMostPosts);
  for (const std::string& address : candidates) {
    if (auto tweet = fetch_tweet(address)) result.tweets.push_back(std::move(*tweet));
  }
  return result;
}

TwitterClient::TwitterClient(ThreadsOptions threads) : threads_(std::move(threads)) {}

SourceResult<std::vector<ThreadsPost>> TwitterClient::search_mentions(std::string_view query) const {
  std::string tag;
  for (char c : query) {
    if (c != ' ') tag += c;
  }
  return threads_.fetch_tag(tag);
}

}  // namespace quil::signals
