#include "signals/reddit.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "security/key_manager.hpp"
#include "signals/extract.hpp"
#include "signals/json_in.hpp"
#include "signals/language.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kRedditTimeoutSecs = 15;
constexpr uint64_t kRedditTokenMargin = 600;
constexpr size_t kRedditSampleComments = 30;
constexpr size_t kRedditMoreChunk = 100;
constexpr size_t kRedditWalkMax = 1000;
constexpr int32_t kRedditDeepest = 20;

const StepTexts kRedditSearchTexts{
    .send = "reddit request error: {}", .status = "reddit HTTP {}", .body = "reddit JSON parse: {}"};
const StepTexts kRedditSampleTexts{.send = "reddit comments request error: {}",
                                   .status = "reddit comments HTTP {}",
                                   .body = "reddit comments JSON parse: {}"};
const StepTexts kRedditListingTexts{
    .send = "reddit listing req: {}", .status = "reddit listing HTTP {}", .body = "reddit listing parse: {}"};
const StepTexts kRedditTreeTexts{.send = "fetch_comments_full request: {}",
                                 .status = "fetch_comments_full HTTP {}",
                                 .body = "fetch_comments_full parse: {}"};
const StepTexts kRedditMoreTexts{
    .send = "morechildren req: {}", .status = "morechildren HTTP {}", .body = "morechildren parse: {}"};
const StepTexts kRedditAboutTexts{.send = "about req: {}", .status = "about HTTP {}", .body = "about parse: {}"};

auto reddit_log() { return util::logger("quil::signals::reddit"); }

SourceError reddit_parse_error(std::string_view format, std::string_view why) {
  return SourceError{.text = fmt::format(fmt::runtime(format), why), .kind = ErrorKind::ServiceFailed};
}

SourceError reddit_refused(std::string_view format, std::string_view why) {
  return SourceError{.text = fmt::format(fmt::runtime(format), why), .kind = ErrorKind::InvalidInput};
}

bool reddit_word(std::string_view s, size_t most, bool underscore_digits) {
  if (s.size() > most) return false;
  for (char c : s) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool other = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!lower && !(underscore_digits && other)) return false;
  }
  return true;
}

// Sorts and time windows: lower-case letters ("top", "all"; a window may be empty).
bool reddit_sort_ok(std::string_view s) { return !s.empty() && reddit_word(s, 20, false); }
bool reddit_window_ok(std::string_view s) { return reddit_word(s, 20, false); }
// Cursors, link ids and comment ids: Reddit's full names and base-36 ids.
bool reddit_id_ok(std::string_view s) { return !s.empty() && reddit_word(s, 100, true); }

std::string reddit_quoted(std::string_view s) { return util::quote_for_display(util::utf8_truncate(s, 100)); }

// A post of a search or listing page.
RedditHit reddit_read_post(const JsonIn& child, std::string_view permalink_base) {
  const JsonIn d = child.required("data");
  RedditHit hit;
  hit.subreddit = d.req_str("subreddit");
  hit.title = d.req_str("title");
  hit.selftext = d.opt_str("selftext").value_or("");
  hit.permalink = reddit_link(permalink_base, d.req_str("permalink"));
  hit.score = d.opt_i64("score").value_or(0);
  hit.created_utc = d.opt_f64("created_utc").value_or(0.0);
  hit.author = d.opt_str("author").value_or("[deleted]");
  hit.language = detect_language(hit.title + " " + hit.selftext);
  return hit;
}

// A search or listing body: {"data": {"children": [...], "after": ...}}.
std::expected<RedditPage, std::string> reddit_read_page(const std::string& text, std::string_view permalink_base) {
  RedditPage page;
  auto done = read_answer(text, [&](const JsonIn& root) {
    const JsonIn data = root.required("data");
    for (const JsonIn& child : data.required("children").items()) page.hits.push_back(reddit_read_post(child, permalink_base));
    page.after = data.opt_str("after");
  });
  if (!done) return std::unexpected(done.error());
  return page;
}

const nlohmann::json* reddit_at(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string reddit_str_at(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = reddit_at(v, path);
  return at != nullptr && at->is_string() ? at->get<std::string>() : std::string();
}

int64_t reddit_score(const nlohmann::json& d) {
  const nlohmann::json* s = reddit_at(d, {"score"});
  if (s == nullptr || !s->is_number_integer()) return 0;
  if (s->is_number_unsigned()) {
    const auto u = s->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return s->get<int64_t>();
}

// The title, subreddit and full name of the post in element 0 of a
// comment page.
struct RedditPostHead {
  std::string title;
  std::string subreddit;
  std::string name;
};

RedditPostHead reddit_post_head(const nlohmann::json& page) {
  RedditPostHead head;
  if (page.empty()) return head;
  const nlohmann::json* children = reddit_at(page[0], {"data", "children"});
  if (children == nullptr || !children->is_array() || children->empty()) return head;
  const nlohmann::json& d = (*children)[0];
  head.title = reddit_str_at(d, {"data", "title"});
  head.subreddit = reddit_str_at(d, {"data", "subreddit"});
  head.name = reddit_str_at(d, {"data", "name"});
  return head;
}

std::string reddit_strip_slashes(std::string_view permalink) {
  while (permalink.ends_with('/')) permalink.remove_suffix(1);
  return std::string(permalink);
}

}  // namespace

std::string urlencoding(std::string_view text) { return urlencode(text); }

bool valid_subreddit_name(std::string_view name) { return name.size() >= 2 && reddit_word(name, 21, true); }

std::string reddit_link(std::string_view base, std::string_view path) {
  std::string out(base);
  if (!path.empty() && !path.starts_with('/')) out += '/';
  out.append(path);
  return out;
}

RedditClient::RedditClient(RedditOptions options)
    : web_(options.web, SourceHttp::own(kRedditTimeoutSecs, kApiUserAgent)),
      oauth_(std::move(options.oauth), SourceHttp::own(kRedditTimeoutSecs, kApiUserAgent)),
      sleep_(std::move(options.sleep)),
      now_(std::move(options.now)),
      token_(std::make_shared<util::Guarded<std::optional<TokenCache>>>()) {
  if (options.permalink_base) {
    permalink_base_ = *options.permalink_base;
  } else {
    const char* overridden = std::getenv(std::string(kRedditBaseEnv).c_str());
    permalink_base_ = overridden != nullptr && *overridden != '\0' && !options.web.error ? options.web.base
                                                                                       : std::string(kRedditPermalinkBase);
  }
  while (permalink_base_.ends_with('/')) permalink_base_.pop_back();
  const bool id = options.client_id && !options.client_id->empty();
  const bool secret = options.client_secret && !options.client_secret->empty();
  if (id && secret) {
    credentials_ = Credentials{.id = std::move(*options.client_id), .secret = std::move(*options.client_secret)};
    reddit_log()->info("RedditClient: OAuth2 enabled (600 req/min)");
  }
}

RedditClient RedditClient::from_env(const security::KeyManager* keys) {
  return RedditClient(RedditOptions{.client_id = security::service_key(keys, kRedditClientIdSecret),
                                    .client_secret = security::service_key(keys, kRedditClientSecretSecret)});
}

uint64_t RedditClient::now_secs() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<std::string> RedditClient::get_oauth_token() const {
  if (!credentials_) return std::nullopt;
  {
    auto held = token_->lock();
    if (held && **held && now_secs() + kRedditTokenMargin < (**held)->expires_at) return (**held)->access_token;
  }
  http::Request request = http::Request::post(web_.base() + "/api/v1/access_token");
  request.header("Authorization", "Basic " + util::base64_encode(credentials_->id + ":" + credentials_->secret));
  request.bytes("grant_type=client_credentials", "application/x-www-form-urlencoded");
  auto text = web_.send(std::move(request));
  if (!text) {
    const FetchError& e = text.error();
    if (e.step == FetchError::Step::Send) {
      reddit_log()->warn("reddit token request failed: {}", util::escape_for_log(e.text));
    } else if (e.step == FetchError::Step::Status) {
      reddit_log()->warn("reddit token HTTP {}", e.text);
    } else {
      reddit_log()->warn("reddit token parse: {}", util::escape_for_log(e.text));
    }
    return std::nullopt;
  }
  std::string token;
  int64_t expires_in = 0;
  auto done = read_answer(*text, [&](const JsonIn& root) {
    token = root.req_str("access_token");
    expires_in = root.req_i64("expires_in");
  });
  if (done && expires_in < 0) {
    done = std::unexpected(fmt::format("invalid value: integer `{}`, expected u64 at expires_in", expires_in));
  }
  if (!done) {
    reddit_log()->warn("reddit token parse: {}", util::escape_for_log(done.error()));
    return std::nullopt;
  }
  if (auto held = token_->lock()) {
    **held = TokenCache{.access_token = token, .expires_at = now_secs() + static_cast<uint64_t>(expires_in)};
  }
  return token;
}

void RedditClient::forget_token(const std::string& token) const {
  if (auto held = token_->lock(); held && **held && (**held)->access_token == token) (**held).reset();
}

std::expected<std::string, FetchError> RedditClient::api_get(const std::string& oauth_path,
                                                            const std::string& public_path) const {
  auto token = get_oauth_token();
  if (!token) return web_.get(public_path);
  auto text = oauth_.get(oauth_path, {{"Authorization", "Bearer " + *token}});
  // A refused token is not kept: the next operation asks for a new one.
  if (!text && text.error().step == FetchError::Step::Status && text.error().status == 401) forget_token(*token);
  return text;
}

SourceResult<RedditPage> RedditClient::search_with_options(std::string_view query, std::string_view time_window,
                                                           uint32_t limit,
                                                           const std::optional<std::string>& after) const {
  if (!reddit_window_ok(time_window)) {
    return std::unexpected(reddit_refused("reddit request error: invalid time window {}", reddit_quoted(time_window)));
  }
  const bool paged = after && !after->empty();
  if (paged && !reddit_id_ok(*after)) {
    return std::unexpected(reddit_refused("reddit request error: invalid cursor {}", reddit_quoted(*after)));
  }
  const uint32_t effective = limit == 0 ? 1 : std::min<uint32_t>(limit, 100);
  std::string query_part = fmt::format("?q={}&sort=relevance&t={}&limit={}&restrict_sr=0", urlencoding(query),
                                       urlencode(time_window), effective);
  if (paged) query_part += "&after=" + urlencode(*after);
  auto text = api_get("/search" + query_part, "/search.json" + query_part);
  if (!text) return std::unexpected(source_error(text.error(), kRedditSearchTexts));
  auto page = reddit_read_page(*text, permalink_base_);
  if (!page) return std::unexpected(reddit_parse_error(kRedditSearchTexts.body, page.error()));
  return std::move(*page);
}

SourceResult<std::vector<RedditHit>> RedditClient::search_historical(std::string_view query, size_t max_posts) const {
  std::vector<RedditHit> out;
  std::optional<std::string> cursor;
  while (true) {
    auto page = search_with_options(query, "all", 100, cursor);
    if (!page) return std::unexpected(page.error());
    if (page->hits.empty()) break;
    for (RedditHit& hit : page->hits) out.push_back(std::move(hit));
    if (out.size() >= max_posts) {
      out.resize(max_posts);
      break;
    }
    if (!page->after || page->after->empty()) break;
    cursor = std::move(page->after);
    sleep_(kRedditPagePause);
  }
  return out;
}

SourceResult<std::string> RedditClient::comment_page(std::string_view permalink, std::string_view suffix,
                                                   const StepTexts& texts) const {
  const std::string link = reddit_strip_slashes(permalink);
  std::expected<std::string, FetchError> text;
  if (link.starts_with("http://") || link.starts_with("https://")) {
    // Links of Reddit's own site are read from the configured web base;
    // any other address only through the outbound guard.
    std::optional<std::string> path;
    for (const std::string& base : {web_.base(), permalink_base_}) {
      if (!path && link.starts_with(base + "/")) path = link.substr(base.size());
    }
    text = path ? web_.get(*path + std::string(suffix)) : get_outside(web_, link + std::string(suffix));
  } else if (link.starts_with('/')) {
    text = web_.get(link + std::string(suffix));
  } else {
    return std::unexpected(reddit_refused(texts.send, "permalink must start with \"/\""));
  }
  if (!text) return std::unexpected(source_error(text.error(), texts));
  return std::move(*text);
}

SourceResult<std::optional<int64_t>> RedditClient::fetch_post_score(std::string_view link) const {
  static constexpr StepTexts kPostTexts{
      .send = "reddit post request: {}", .status = "reddit post HTTP {}", .body = "reddit post parse: {}"};
  const std::string address = reddit_strip_slashes(link);
  if (!on_site(address, web_.base()) && !on_site(address, permalink_base_)) {
    return std::unexpected(reddit_refused(kPostTexts.send, "address refused: not a page of " + web_.base()));
  }
  auto text = get_outside(web_, address + ".json?limit=1", {{"Accept", "application/json"}});
  if (!text) return std::unexpected(source_error(text.error(), kPostTexts));
  std::optional<int64_t> value;
  auto done = read_answer(*text, [&](const JsonIn& root) {
    const std::vector<JsonIn> listings = root.items();
    for (size_t l = 0; l < listings.size(); ++l) {
      const std::vector<JsonIn> children = listings[l].required("data").required("children").items();
      for (size_t c = 0; c < children.size(); ++c) {
        const JsonIn post = children[c].required("data");
        post.object();
        const std::optional<int64_t> score = post.opt_i64("score");
        const std::optional<int64_t> ups = post.opt_i64("ups");
        if (l == 0 && c == 0) value = score ? score : ups;
      }
    }
  });
  if (!done) return std::unexpected(reddit_parse_error(kPostTexts.body, done.error()));
  return value;
}

SourceResult<std::vector<RedditComment>> RedditClient::fetch_comments(std::string_view permalink) const {
  auto text = comment_page(permalink, ".json?limit=50&sort=top&depth=1", kRedditSampleTexts);
  if (!text) return std::unexpected(text.error());
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::unexpected(reddit_parse_error(kRedditSampleTexts.body, parsed.error()));
  if (!parsed->is_array()) return std::unexpected(reddit_parse_error(kRedditSampleTexts.body, "expected a JSON array"));
  const RedditPostHead head = reddit_post_head(*parsed);
  std::vector<RedditComment> out;
  const nlohmann::json* children = parsed->size() >= 2 ? reddit_at((*parsed)[1], {"data", "children"}) : nullptr;
  if (children == nullptr || !children->is_array()) return out;
  for (const nlohmann::json& child : *children) {
    if (out.size() >= kRedditSampleComments) break;
    const nlohmann::json* d = reddit_at(child, {"data"});
    if (d == nullptr || reddit_str_at(child, {"kind"}) != "t1") continue;
    RedditComment comment;
    comment.body = reddit_str_at(*d, {"body"});
    comment.author = reddit_str_at(*d, {"author"});
    if (comment.body == "[deleted]" || comment.body == "[removed]" || comment.author == "AutoModerator") continue;
    comment.score = reddit_score(*d);
    const nlohmann::json* link = reddit_at(*d, {"permalink"});
    if (link != nullptr && link->is_string()) comment.permalink = reddit_link(permalink_base_, link->get<std::string>());
    comment.language = detect_language(comment.body);
    comment.parent_post_title = head.title;
    comment.subreddit = head.subreddit;
    out.push_back(std::move(comment));
  }
  return out;
}

// ---- Whole subreddits and comment trees ----

std::vector<RedditHit> RedditClient::crawl_subreddit_full(std::string_view subreddit, size_t max_posts) const {
  struct Walk {
    std::string_view sort;
    std::string_view window;
  };
  static constexpr Walk kPlan[] = {
      {"top", "hour"},           {"top", "day"},           {"top", "week"},           {"top", "month"},
      {"top", "year"},           {"top", "all"},           {"controversial", "hour"}, {"controversial", "day"},
      {"controversial", "week"}, {"controversial", "month"}, {"controversial", "year"}, {"controversial", "all"},
      {"new", ""},               {"hot", ""},              {"rising", ""},
  };
  std::vector<RedditHit> posts;
  std::unordered_set<std::string> seen;
  if (!valid_subreddit_name(subreddit)) {
    reddit_log()->warn("reddit listing: invalid subreddit name {}", util::escape_for_log(reddit_quoted(subreddit)));
    return posts;
  }
  for (const Walk& walk : kPlan) {
    if (posts.size() >= max_posts) break;
    auto listing = fetch_subreddit_listing(subreddit, walk.sort, walk.window, kRedditWalkMax);
    if (listing) {
      for (RedditHit& hit : *listing) {
        if (seen.insert(hit.permalink).second) posts.push_back(std::move(hit));
      }
    } else {
      reddit_log()->warn("reddit listing sort={} t={}: {}", walk.sort, walk.window,
                         util::escape_for_log(listing.error().text));
    }
    sleep_(kRedditWalkPause);
  }
  if (posts.size() > max_posts) posts.resize(max_posts);
  return posts;
}

SourceResult<std::vector<RedditHit>> RedditClient::fetch_subreddit_listing(std::string_view subreddit,
                                                                           std::string_view sort,
                                                                           std::string_view time_window,
                                                                           size_t max_posts) const {
  if (!valid_subreddit_name(subreddit)) {
    return std::unexpected(reddit_refused(kRedditListingTexts.send, "invalid subreddit name " + reddit_quoted(subreddit)));
  }
  if (!reddit_sort_ok(sort)) return std::unexpected(reddit_refused(kRedditListingTexts.send, "invalid sort " + reddit_quoted(sort)));
  if (!reddit_window_ok(time_window)) {
    return std::unexpected(reddit_refused(kRedditListingTexts.send, "invalid time window " + reddit_quoted(time_window)));
  }
  std::vector<RedditHit> out;
  std::optional<std::string> cursor;
  while (true) {
    std::string path = fmt::format("/r/{}/{}.json?limit=100", urlencode(subreddit), urlencode(sort));
    if (!time_window.empty()) path += "&t=" + urlencode(time_window);
    if (cursor) path += "&after=" + urlencode(*cursor);
    auto text = api_get(path, path);
    if (!text) return std::unexpected(source_error(text.error(), kRedditListingTexts));
    auto page = reddit_read_page(*text, permalink_base_);
    if (!page) return std::unexpected(reddit_parse_error(kRedditListingTexts.body, page.error()));
    if (page->hits.empty()) break;
    for (RedditHit& hit : page->hits) out.push_back(std::move(hit));
    if (out.size() >= max_posts) {
      out.resize(max_posts);
      break;
    }
    if (!page->after || page->after->empty()) break;
    if (!reddit_id_ok(*page->after)) {
      return std::unexpected(reddit_parse_error(kRedditListingTexts.body, "invalid cursor " + reddit_quoted(*page->after)));
    }
    cursor = std::move(page->after);
    sleep_(kRedditPagePause);
  }
  return out;
}

SourceResult<std::vector<RedditComment>> RedditClient::fetch_comments_full(std::string_view permalink,
                                                                           size_t max_comments) const {
  auto text = comment_page(permalink, ".json?limit=500&sort=top&depth=10", kRedditTreeTexts);
  if (!text) return std::unexpected(text.error());
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::unexpected(reddit_parse_error(kRedditTreeTexts.body, parsed.error()));
  if (!parsed->is_array()) return std::unexpected(reddit_parse_error(kRedditTreeTexts.body, "expected a JSON array"));
  std::vector<RedditComment> comments;
  if (parsed->size() < 2) return comments;
  const RedditPostHead head = reddit_post_head(*parsed);
  std::vector<std::string> more;
  if (const nlohmann::json* children = reddit_at((*parsed)[1], {"data", "children"})) {
    walk_comment_tree(*children, comments, more, head.title, head.subreddit, 0, max_comments, permalink_base_);
  }
  if (!more.empty() && comments.size() < max_comments && reddit_id_ok(head.name)) {
    for (size_t at = 0; at < more.size(); at += kRedditMoreChunk) {
      if (comments.size() >= max_comments) break;
      const std::vector<std::string> chunk(more.begin() + static_cast<std::ptrdiff_t>(at),
                                           more.begin() + static_cast<std::ptrdiff_t>(std::min(more.size(), at + kRedditMoreChunk)));
      auto folded = fetch_morechildren(head.name, chunk, head.title, head.subreddit);
      if (folded) {
        for (RedditComment& c : *folded) comments.push_back(std::move(c));
      } else {
        reddit_log()->warn("fetch_morechildren chunk failed: {}", util::escape_for_log(folded.error().text));
      }
      sleep_(kRedditPagePause);
    }
  }
  if (comments.size() > max_comments) comments.resize(max_comments);
  return comments;
}

SourceResult<std::vector<RedditComment>> RedditClient::fetch_morechildren(std::string_view link_id,
                                                                          const std::vector<std::string>& ids,
                                                                          std::string_view post_title,
                                                                          std::string_view subreddit) const {
  if (!reddit_id_ok(link_id)) return std::unexpected(reddit_refused(kRedditMoreTexts.send, "invalid link id " + reddit_quoted(link_id)));
  std::string joined;
  for (const std::string& id : ids) {
    if (!reddit_id_ok(id)) return std::unexpected(reddit_refused(kRedditMoreTexts.send, "invalid comment id " + reddit_quoted(id)));
    if (!joined.empty()) joined += ',';
    joined += urlencode(id);
  }
  const std::string path = fmt::format(
      "/api/morechildren?api_type=json&link_id={}&children={}&limit_children=false&depth=10&sort=top", urlencode(link_id),
      joined);
  auto text = api_get(path, path);
  if (!text) return std::unexpected(source_error(text.error(), kRedditMoreTexts));
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::unexpected(reddit_parse_error(kRedditMoreTexts.body, parsed.error()));
  std::vector<RedditComment> comments;
  std::vector<std::string> dropped;
  if (const nlohmann::json* things = reddit_at(*parsed, {"json", "data", "things"})) {
    walk_comment_tree(*things, comments, dropped, post_title, subreddit, 0, std::numeric_limits<size_t>::max(),
                      permalink_base_);
  }
  return comments;
}

SourceResult<uint64_t> RedditClient::fetch_subreddit_subscribers(std::string_view subreddit) const {
  if (!valid_subreddit_name(subreddit)) {
    return std::unexpected(reddit_refused(kRedditAboutTexts.send, "invalid subreddit name " + reddit_quoted(subreddit)));
  }
  const std::string path = fmt::format("/r/{}/about.json", urlencode(subreddit));
  auto text = api_get(path, path);
  if (!text) return std::unexpected(source_error(text.error(), kRedditAboutTexts));
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::unexpected(reddit_parse_error(kRedditAboutTexts.body, parsed.error()));
  const nlohmann::json* n = reddit_at(*parsed, {"data", "subscribers"});
  if (n == nullptr || !n->is_number_integer()) return uint64_t{0};
  if (n->is_number_unsigned()) return n->get<uint64_t>();
  const int64_t v = n->get<int64_t>();
  return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v);
}

void walk_comment_tree(const nlohmann::json& children, std::vector<RedditComment>& comments,
                       std::vector<std::string>& more_ids, std::string_view post_title, std::string_view subreddit,
                       int32_t depth, size_t most, std::string_view permalink_base) {
  if (depth > kRedditDeepest || comments.size() >= most || !children.is_array()) return;
  for (const nlohmann::json& child : children) {
    if (comments.size() >= most) return;
    const nlohmann::json* d = reddit_at(child, {"data"});
    if (d == nullptr) continue;
    const std::string kind = reddit_str_at(child, {"kind"});
    if (kind == "more") {
      if (const nlohmann::json* ids = reddit_at(*d, {"children"}); ids != nullptr && ids->is_array()) {
        for (const nlohmann::json& id : *ids) {
          if (id.is_string()) more_ids.push_back(id.get<std::string>());
        }
      }
      continue;
    }
    if (kind != "t1") continue;
    std::string body = reddit_str_at(*d, {"body"});
    std::string author = reddit_str_at(*d, {"author"});
    const nlohmann::json* stickied = reddit_at(*d, {"stickied"});
    const bool pinned = stickied != nullptr && stickied->is_boolean() && stickied->get<bool>();
    if (body != "[deleted]" && body != "[removed]" && author != "AutoModerator" && !pinned) {
      RedditComment comment;
      comment.score = reddit_score(*d);
      const std::string link = reddit_str_at(*d, {"permalink"});
      if (!link.empty()) comment.permalink = reddit_link(permalink_base, link);
      comment.language = detect_language(body);
      comment.body = std::move(body);
      comment.author = std::move(author);
      comment.parent_post_title = std::string(post_title);
      comment.subreddit = std::string(subreddit);
      comments.push_back(std::move(comment));
    }
    if (const nlohmann::json* replies = reddit_at(*d, {"replies", "data", "children"})) {
      walk_comment_tree(*replies, comments, more_ids, post_title, subreddit, depth + 1, most, permalink_base);
    }
  }
}

}  // namespace quil::signals
