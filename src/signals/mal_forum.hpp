// The MyAnimeList forum page client: the discussion of one title read from
// the site's own forum pages, the way a browser does, one page at a time.
//
// Pages, on the MyAnimeList web base address:
//   a title's forum index        /anime/<mal id>/_/forum
//   the first page of a topic    /forum/?topicid=<topic id>
//   a later page of a topic      /forum/?topicid=<topic id>&show=<page index x 50>
// Every request waits 1,200 ms first (the caller's sleeper) and goes with
// the desktop Safari user agent and a 20-second limit. fetch's errors:
//   "fetch <address>: <the HTTP client's text>"
//   "HTTP 404 Not Found for <address>"
//   "read body <address>: <why>"
//
// scrape_anime_forum reads the index, then every topic page by page: a
// topic's paging goes on while a page brings a post not seen before, the
// next page is below the topic's page count and below 30. A failed page
// ends that topic's paging with the warning
// "[mal_forum] topic <id> page <index>: <error>" and keeps what its earlier
// pages brought; a failed index fails the scrape. Info lines:
// "[mal_forum] mal_id=<id> found <n> topics" and
// "[mal_forum]   topic <id> (<title>) → <n> posts".
//
// A scrape is also bounded as a whole (ScrapeLimits): at most so many
// topics, page requests, bytes of pages and seconds by the client's clock.
// When one is reached it stops asking, logs
// "[mal_forum] mal_id=<id> scrape stopped: <which bound>", and answers the
// topics read so far (the topic being read with the posts it has).
//
// Immutable once built; safe from any number of threads; every operation
// blocks its thread for its pauses and requests, which never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/records.hpp"

namespace quil::signals {

inline constexpr std::chrono::milliseconds kMalForumPause{1200};
inline constexpr uint32_t kMalForumPostsPerPage = 50;
inline constexpr uint32_t kMalForumMaxPagesPerTopic = 30;

// What one scrape may cost in all. The defaults let a title with a busy
// forum be read well (about 150 pages, some three minutes of pauses) and
// keep any title from holding a gathering for longer.
struct ScrapeLimits {
  size_t max_topics = 40;
  size_t max_requests = 160;  // the index included
  size_t max_bytes = size_t{96} << 20;
  std::chrono::seconds max_time{240};  // no request starts after this
};

struct MalForumOptions {
  SourceAddress address = SourceAddress::from_env(kMalBaseEnv, kMalDefaultBase);
  util::Sleeper sleep = util::sleep_for_real;
  Clock now = system_now;
  ScrapeLimits limits;
};

using ForumTopicPosts = std::pair<MalForumTopicMeta, std::vector<MalForumPost>>;

class MalForumClient {
 public:
  explicit MalForumClient(MalForumOptions options = {});

  const std::string& base() const { return endpoint_.base(); }

  // One page after the pause.
  SourceResult<std::string> fetch(const std::string& address) const;
  SourceResult<std::vector<MalForumTopicMeta>> fetch_forum_index(int64_t mal_id) const;
  // Never fails; a failed page ends the paging.
  std::vector<MalForumPost> fetch_topic_all_posts(int64_t topic_id) const;
  // The title's forum index, then each topic's pages, within the limits;
  // `within` shortens max_time for this scrape (the time its caller has
  // left). A scrape a limit stops answers what it read so far.
  SourceResult<std::vector<ForumTopicPosts>> scrape_anime_forum(
      int64_t mal_id, std::optional<std::chrono::milliseconds> within = std::nullopt) const;

 private:
  struct Budget;
  SourceResult<std::string> fetch_counted(const std::string& address, Budget& budget) const;
  std::vector<MalForumPost> topic_posts(int64_t topic_id, Budget& budget) const;

  SourceEndpoint endpoint_;
  util::Sleeper sleep_;
  Clock now_;
  ScrapeLimits limits_;
};

// The topics a title's forum page links (<a href="/forum/?topicid=N"...>T</a>)
// in page order, each id once (its first title wins), the title trimmed and
// then entity-decoded; an id that does not fit 64 bits or a title that ends
// up empty skips the link. url = base + "/forum/?topicid=" + id.
std::vector<MalForumTopicMeta> parse_forum_index(std::string_view page, std::string_view base);

struct TopicPage {
  std::vector<MalForumPost> posts;
  uint32_t page_count = 1;  // the largest "&amp;show=" offset of this topic / 50 + 1
};
// The posts of one topic page, in page order (not deduplicated), and the
// topic's page count. A post's body: <br> tags as line breaks, other tags
// as spaces, entities decoded, runs of blanks and of line breaks folded,
// trimmed, cut to 2000 characters. Never fails.
TopicPage parse_topic_posts(std::string_view page, int64_t topic_id);

}  // namespace quil::signals
