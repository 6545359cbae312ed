#include "signals/mal_forum.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "http/status.hpp"
#include "signals/extract.hpp"
#include "util/html_text.hpp"
#include "util/log.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kMalForumTimeoutSecs = 20;
constexpr size_t kMalForumBodyChars = 2000;
constexpr std::string_view kPostMarker = R"(<div class="forum-topic-message message" )";

std::shared_ptr<spdlog::logger> forum_log() { return util::logger("quil::signals::mal_forum"); }

const Pattern& forum_topic_link_pattern() {
  static const Pattern p(R"re(<a href="/forum/\?topicid=(\d+)"[^>]*>([^<]+)</a>)re");
  return p;
}
// Links to pages of a topic; group 1 names the topic, group 2 the offset.
const Pattern& forum_pager_pattern() {
  static const Pattern p(R"re(/forum/\?topicid=(\d+)&amp;show=(\d+))re");
  return p;
}
const Pattern& forum_post_head_pattern() {
  static const Pattern p(R"re(^\s*id="msg(\d+)"\s+data-id="\d+"\s+data-user="([^"]+)")re");
  return p;
}
const Pattern& forum_date_pattern() {
  static const Pattern p(R"re(<div class="date"[^>]+data-time="(\d+)")re");
  return p;
}
const Pattern& forum_content_pattern() {
  static const Pattern p(R"re((?s)<div class="content"[^>]*>(.*?)<div class="postActions")re");
  return p;
}
const Pattern& forum_cell_pattern() {
  static const Pattern p(R"re((?s)<tr>\s*<td>(.*?)</td>\s*</tr>)re");
  return p;
}
const Pattern& forum_br_pattern() {
  static const Pattern p(R"re((?i)<br\s*/?>)re");
  return p;
}
const Pattern& forum_blanks_pattern() {
  static const Pattern p(R"re([ \t]+)re");
  return p;
}
const Pattern& forum_breaks_pattern() {
  static const Pattern p(R"re(\n+)re");
  return p;
}

std::string clean_post_body(std::string_view raw) {
  std::string text = forum_br_pattern().replace_all(raw, "\n");
  text = util::html_shown_text(text, util::CharacterReferences::kKeep);
  text = html_unescape(text);
  text = forum_blanks_pattern().replace_all(text, " ");
  text = forum_breaks_pattern().replace_all(text, "\n");
  return cut_chars(trimmed(text), kMalForumBodyChars);
}

std::optional<MalForumPost> read_post(std::string_view piece, int64_t topic_id) {
  const size_t close = piece.find('>');
  const std::string_view header = piece.substr(0, close);
  const std::string_view rest = close == piece.npos ? std::string_view() : piece.substr(close);
  auto head = forum_post_head_pattern().find(header);
  if (!head) return std::nullopt;
  auto id = parse_i64(head->group(1));
  if (!id) return std::nullopt;
  MalForumPost post{.message_id = *id, .user = html_unescape(head->group(2)), .topic_id = topic_id};
  if (auto date = forum_date_pattern().find(rest)) post.posted_at = parse_i64(date->group(1)).value_or(0);
  if (auto content = forum_content_pattern().find(rest)) {
    if (auto cell = forum_cell_pattern().find(content->group(1))) post.body = clean_post_body(cell->group(1));
  }
  return post;
}

std::string topic_address(std::string_view base, int64_t topic_id, uint32_t page) {
  if (page == 0) return fmt::format("{}/forum/?topicid={}", base, topic_id);
  return fmt::format("{}/forum/?topicid={}&show={}", base, topic_id, uint64_t{page} * kMalForumPostsPerPage);
}

}  // namespace

// What one scrape has spent; the first bound it meets stops it.
struct MalForumClient::Budget {
  util::SystemTime started;
  // Set when a caller's time left is shorter than the limits' max_time.
  std::optional<std::chrono::milliseconds> within;
  size_t requests = 0;
  size_t bytes = 0;
  std::optional<std::string> stopped;  // which bound, once one is met
};

std::vector<MalForumTopicMeta> parse_forum_index(std::string_view page, std::string_view base) {
  std::vector<MalForumTopicMeta> topics;
  std::unordered_set<int64_t> seen;
  forum_topic_link_pattern().each(page, [&](const Pattern::Match& m) {
    auto id = parse_i64(m.group(1));
    if (!id) return true;
    std::string title = html_unescape(trimmed(m.group(2)));
    if (title.empty() || !seen.insert(*id).second) return true;
    topics.push_back(MalForumTopicMeta{
        .topic_id = *id, .title = std::move(title), .url = fmt::format("{}/forum/?topicid={}", base, *id)});
    return true;
  });
  return topics;
}

TopicPage parse_topic_posts(std::string_view page, int64_t topic_id) {
  TopicPage out;
  const std::string id_text = std::to_string(topic_id);
  std::optional<uint32_t> largest;
  forum_pager_pattern().each(page, [&](const Pattern::Match& m) {
    if (m.group(1) != id_text) return true;
    if (auto offset = parse_u32(m.group(2)); offset && (!largest || *offset > *largest)) largest = offset;
    return true;
  });
  if (largest) out.page_count = *largest / kMalForumPostsPerPage + 1;
  size_t at = page.find(kPostMarker);
  while (at != page.npos) {
    const size_t start = at + kPostMarker.size();
    const size_t next = page.find(kPostMarker, start);
    const std::string_view piece = page.substr(start, next == page.npos ? page.npos : next - start);
    if (auto post = read_post(piece, topic_id)) out.posts.push_back(std::move(*post));
    at = next;
  }
  return out;
}

MalForumClient::MalForumClient(MalForumOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kMalForumTimeoutSecs, kSafariUserAgent)),
      sleep_(std::move(options.sleep)),
      now_(std::move(options.now)),
      limits_(options.limits) {}

SourceResult<std::string> MalForumClient::fetch(const std::string& address) const {
  sleep_(kMalForumPause);
  http::Request request = http::Request::get(address);
  auto page = endpoint_.send(std::move(request));
  if (page) return std::move(*page);
  const FetchError& e = page.error();
  switch (e.step) {
    case FetchError::Step::Send:
      return std::unexpected(SourceError{.text = fmt::format("fetch {}: {}", address, e.text), .kind = e.kind()});
    case FetchError::Step::Status:
      return std::unexpected(SourceError{.text = fmt::format("HTTP {} for {}", e.text, address), .kind = e.kind()});
    case FetchError::Step::Body: break;
  }
  return std::unexpected(SourceError{.text = fmt::format("read body {}: {}", address, e.text), .kind = e.kind()});
}

SourceResult<std::string> MalForumClient::fetch_counted(const std::string& address, Budget& budget) const {
  if (!budget.stopped) {
    if (budget.requests >= limits_.max_requests) {
      budget.stopped = fmt::format("at most {} page requests", limits_.max_requests);
    } else if (budget.bytes >= limits_.max_bytes) {
      budget.stopped = fmt::format("at most {} bytes of pages", limits_.max_bytes);
    } else if (now_() - budget.started >= limits_.max_time) {
      budget.stopped = fmt::format("at most {} seconds", limits_.max_time.count());
    } else if (budget.within && now_() - budget.started >= *budget.within) {
      budget.stopped = fmt::format("the {:.1f} seconds its gathering had left", budget.within->count() / 1000.0);
    }
  }
  if (budget.stopped) return std::unexpected(SourceError{.text = *budget.stopped, .kind = ErrorKind::Other});
  ++budget.requests;
  auto page = fetch(address);
  if (page) budget.bytes += page->size();
  return page;
}

SourceResult<std::vector<MalForumTopicMeta>> MalForumClient::fetch_forum_index(int64_t mal_id) const {
  auto page = fetch(fmt::format("{}/anime/{}/_/forum", endpoint_.base(), mal_id));
  if (!page) return std::unexpected(page.error());
  return parse_forum_index(*page, endpoint_.base());
}

std::vector<MalForumPost> MalForumClient::topic_posts(int64_t topic_id, Budget& budget) const {
  std::vector<MalForumPost> posts;
  std::unordered_set<int64_t> seen;
  for (uint32_t page_index = 0;; ++page_index) {
    auto page = fetch_counted(topic_address(endpoint_.base(), topic_id, page_index), budget);
    if (!page) {
      if (!budget.stopped) forum_log()->warn("[mal_forum] topic {} page {}: {}", topic_id, page_index, page.error().text);
      break;
    }
    TopicPage parsed = parse_topic_posts(*page, topic_id);
    bool any_new = false;
    for (MalForumPost& post : parsed.posts) {
      if (!seen.insert(post.message_id).second) continue;
      posts.push_back(std::move(post));
      any_new = true;
    }
    const uint32_t next = page_index + 1;
    if (!any_new || next >= parsed.page_count || next >= kMalForumMaxPagesPerTopic) break;
  }
  return posts;
}

std::vector<MalForumPost> MalForumClient::fetch_topic_all_posts(int64_t topic_id) const {
  Budget budget{.started = now_()};
  return topic_posts(topic_id, budget);
}

SourceResult<std::vector<ForumTopicPosts>> MalForumClient::scrape_anime_forum(
    int64_t mal_id, std::optional<std::chrono::milliseconds> within) const {
  Budget budget{.started = now_()};
  if (within && *within < limits_.max_time) budget.within = within;
  const std::string index_address = fmt::format("{}/anime/{}/_/forum", endpoint_.base(), mal_id);
  auto index_page = fetch_counted(index_address, budget);
  if (!index_page) return std::unexpected(index_page.error());
  const std::vector<MalForumTopicMeta> topics = parse_forum_index(*index_page, endpoint_.base());
  forum_log()->info("[mal_forum] mal_id={} found {} topics", mal_id, topics.size());
  std::vector<ForumTopicPosts> out;
  for (const MalForumTopicMeta& topic : topics) {
    if (out.size() >= limits_.max_topics) {
      budget.stopped = fmt::format("at most {} topics", limits_.max_topics);
      break;
    }
    std::vector<MalForumPost> posts = topic_posts(topic.topic_id, budget);
    // A bound met before the topic's first page leaves nothing of it to keep.
    if (budget.stopped && posts.empty()) break;
    forum_log()->info("[mal_forum]   topic {} ({}) → {} posts", topic.topic_id, topic.title, posts.size());
    out.emplace_back(topic, std::move(posts));
    if (budget.stopped) break;
  }
  if (budget.stopped) forum_log()->warn("[mal_forum] mal_id={} scrape stopped: {}", mal_id, *budget.stopped);
  return out;
}

}  // namespace quil::signals
