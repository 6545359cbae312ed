#include "sentinel/crawl.hpp"

#include <array>

#include <fmt/format.h>

#include "security/key_manager.hpp"
#include "signals/records.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "verticals/vertical.hpp"

namespace quil::sentinel {
namespace {

auto crawl_log() { return util::logger("quil::sentinel"); }

using signals::ExternalSignal;

constexpr std::array<IpProfile, 5> kProfiles = {{
    {"hoshizora_atelier", "星空のアトリエ", "@hoshizora_atelier_anime", "UCq3hoshizoraAtelierAnime", true},
    {"kaze_no_tabibito", "風の旅人", std::nullopt, std::nullopt, false},
    {"neon_samurai_ryu", "ネオン侍リュウ", std::nullopt, std::nullopt, false},
    {"umibe_no_kissaten", "海辺の喫茶店", std::nullopt, std::nullopt, false},
    {"tsukiyo_no_panya", "月夜のパン屋", std::nullopt, std::nullopt, false},
}};

constexpr size_t kMostPosts = 5000;
constexpr size_t kCommentPosts = 10;
constexpr size_t kMostComments = 500;
constexpr std::chrono::milliseconds kCommentPause{300};
// How much of an untitled item's text names it.
constexpr size_t kDerivedTitleChars = 120;

// The first line of a text, at most kDerivedTitleChars characters.
std::string text_title(std::string_view text) {
  text = util::trim_white_space(text);
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = util::trim_white_space(text.substr(0, nl));
  return util::utf8_truncate(text, kDerivedTitleChars);
}

// The rows of a page, in chunks of kSignalPageRows; the added flags in order.
SentinelResult<std::vector<bool>> write_all(SignalBatchWriter& writer, const std::vector<NewSignal>& rows,
                                            std::string_view step) {
  std::vector<bool> added;
  added.reserve(rows.size());
  for (size_t at = 0; at < rows.size(); at += kSignalPageRows) {
    std::vector<NewSignal> page(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kSignalPageRows)));
    auto written = writer.write_page(page, step);
    if (!written) return std::unexpected(written.error());
    added.insert(added.end(), written->begin(), written->end());
  }
  return added;
}

uint32_t count_added(const std::vector<bool>& added) {
  uint32_t n = 0;
  for (bool a : added) n += a ? 1 : 0;
  return n;
}

std::string utc_day() {
  return util::now_rfc3339().substr(0, 10);  // "%Y-%m-%d" of the UTC date
}

std::string update_document(std::string_view captured_at, std::string_view permalink, int64_t score) {
  nlohmann::json doc;  // members in byte order, written compactly
  doc["captured_at"] = captured_at;
  doc["permalink"] = permalink;
  doc["score"] = score;
  return doc.dump();
}

// The title of a comment row: its post's title, told apart from the post's
// other comments by the comment's own link (or text).
std::string comment_title(const signals::RedditComment& c) {
  const std::string own = c.permalink.empty() ? text_title(c.body) : c.permalink;
  return fmt::format("[comment] {} ({})", c.parent_post_title, own);
}

SentinelResult<uint32_t> store_topic_signals(const CrawlSources& sources, const std::string& db_path,
                                             std::string_view user_id, std::string_view captured_at, const Watch& watch,
                                             const std::vector<ExternalSignal>& found) {
  auto writer = SignalBatchWriter::open(db_path,
                                        {.user_id = std::string(user_id),
                                         .watch_id = watch.id,
                                         .vertical = watch.vertical,
                                         .topic = watch.topic,
                                         .captured_at = std::string(captured_at)},
                                        "prepare insert", sources.sleep);
  if (!writer) return std::unexpected(writer.error());
  std::vector<NewSignal> rows;
  rows.reserve(found.size());
  for (const ExternalSignal& s : found) rows.push_back(topic_row(s));
  auto added = write_all(*writer, rows, "insert signal");
  if (!added) return std::unexpected(added.error());
  return count_added(*added);
}

SentinelResult<uint32_t> crawl_topic_watch(const CrawlSources& sources, const std::string& db_path,
                                           std::string_view user_id, std::string_view captured_at, const Watch& watch) {
  auto log = crawl_log();
  std::vector<ExternalSignal> found;
  if (const IpProfile* profile = profile_for_topic(watch.topic); profile != nullptr && profile->native_youtube) {
    auto native = crawl_youtube_native(sources, *profile);
    if (!native) {
      log->warn("sentinel: youtube_native crawl failed for '{}': {}", watch.topic, native.error().message());
      return 0;
    }
    found = std::move(*native);
  } else {
    if (!is_known_vertical(watch.vertical)) {
      log->warn("sentinel: skipping unknown vertical '{}'", watch.vertical);
      return 0;
    }
    auto gathered = sources.topic_signals(watch.vertical, watch.topic);
    if (!gathered) {
      log->warn("sentinel: vertical '{}' signals failed for '{}': {}", watch.vertical, watch.topic,
                gathered.error().message());
      return 0;
    }
    found = std::move(*gathered);
  }
  return store_topic_signals(sources, db_path, user_id, captured_at, watch, found);
}

}  // namespace

NewSignal topic_row(const ExternalSignal& s) {
  NewSignal row{.topic = s.topic,
                .signal_kind = s.source,
                .title = extract_title(s.value, s.topic),
                .body = extract_body(s.value),
                .url = s.url,
                .language = s.language};
  if (!has_own_title(s.value)) {
    // Keyed by its text or address, so two untitled posts are two rows.
    if (row.body && !text_title(*row.body).empty()) {
      row.title = text_title(*row.body);
    } else if (s.url && !s.url->empty()) {
      row.title = *s.url;
    }
  }
  return row;
}

const IpProfile* profile_for_topic(std::string_view topic) {
  for (const IpProfile& p : kProfiles) {
    if (p.display_title == topic) return &p;
  }
  return nullptr;
}

SentinelResult<std::vector<ExternalSignal>> crawl_youtube_native(const CrawlSources& sources, const IpProfile& profile) {
  auto client = sources.youtube();
  if (!client) return std::unexpected(SentinelError::source("YOUTUBE_API_KEY not set — cannot crawl YoutubeNative IP"));
  std::optional<std::string> handle, channel;
  if (profile.youtube_handle) handle = std::string(*profile.youtube_handle);
  if (profile.youtube_channel_id) channel = std::string(*profile.youtube_channel_id);
  auto hits = client->fetch_channel_with_videos(handle, channel, 5);
  if (!hits) return std::unexpected(SentinelError::source("fetch_channel_with_videos: " + hits.error().message()));
  const auto now = signals::system_now();
  std::vector<ExternalSignal> out;
  for (const signals::YouTubeHit& hit : *hits) {
    out.push_back(signals::make_signal(hit.video_id ? "youtube_video" : "youtube_channel",
                                       std::string(profile.display_title), signals::record_json(hit), hit.url,
                                       std::nullopt, now));
  }
  return out;
}

namespace {

// The subreddit's posts, a page at a time; a post already held gets its
// day's update row instead (a failure there is no failure of the crawl).
// Answers how many rows were new.
SentinelResult<uint32_t> store_subreddit_posts(const CrawlSources& sources, const std::string& db_path,
                                               const SignalBatchWriter::Target& target,
                                               const std::vector<signals::RedditHit>& posts) {
  auto writer = SignalBatchWriter::open(db_path, target, "prepare posts", sources.sleep);
  if (!writer) return std::unexpected(writer.error());
  const std::string day = utc_day();
  uint32_t total = 0;
  for (size_t at = 0; at < posts.size(); at += kSignalPageRows) {
    const size_t end = std::min(posts.size(), at + kSignalPageRows);
    std::vector<NewSignal> rows;
    for (size_t i = at; i < end; ++i) {
      const auto& p = posts[i];
      rows.push_back({.signal_kind = "reddit-post", .title = p.title, .body = p.selftext, .url = p.permalink,
                      .language = p.language});
    }
    auto added = writer->write_page(rows, "insert post");
    if (!added) return std::unexpected(added.error());
    total += count_added(*added);
    std::vector<NewSignal> updates;
    for (size_t i = at; i < end; ++i) {
      if ((*added)[i - at]) continue;
      const auto& p = posts[i];
      updates.push_back({.signal_kind = "reddit-post-update",
                         .title = fmt::format("[update {}] {}", day, p.permalink),
                         .body = update_document(target.captured_at, p.permalink, p.score),
                         .url = p.permalink,
                         .language = std::nullopt});
    }
    if (!updates.empty()) {
      if (auto done = writer->write_page(updates, "insert post-update"); !done) {
        crawl_log()->warn("sentinel: post-update rows of r/{} not stored: {}", target.topic, done.error().message());
      }
    }
  }
  return total;
}

// One post's comments as rows of their own; how many were new.
SentinelResult<uint32_t> store_post_comments(const CrawlSources& sources, const std::string& db_path,
                                             const SignalBatchWriter::Target& target,
                                             const std::vector<signals::RedditComment>& comments) {
  auto writer = SignalBatchWriter::open(db_path, target, "prepare comments", sources.sleep);
  if (!writer) {
    const SentinelError& e = writer.error();
    if (e.step == "open") return std::unexpected(e.at_step("open comments"));
    return std::unexpected(e);
  }
  std::vector<NewSignal> rows;
  for (const auto& c : comments) {
    rows.push_back({.signal_kind = "reddit-comment-full", .title = comment_title(c), .body = c.body,
                    .url = c.permalink, .language = c.language});
  }
  auto added = write_all(*writer, rows, "insert comment");
  if (!added) return std::unexpected(added.error());
  return count_added(*added);
}

}  // namespace

SentinelResult<uint32_t> run_once_subreddit(const CrawlSources& sources, const std::string& db_path,
                                            std::string_view user_id, std::string_view captured_at,
                                            const Watch& watch) {
  auto log = crawl_log();
  const signals::RedditClient client = sources.reddit();
  const std::vector<signals::RedditHit> posts = client.crawl_subreddit_full(watch.topic, kMostPosts);
  log->info("sentinel: subreddit r/{} crawled {} posts", watch.topic, posts.size());
  const SignalBatchWriter::Target target{.user_id = std::string(user_id),
                                         .watch_id = watch.id,
                                         .vertical = watch.vertical,
                                         .topic = watch.topic,
                                         .captured_at = std::string(captured_at)};
  auto stored = store_subreddit_posts(sources, db_path, target, posts);
  if (!stored) return std::unexpected(stored.error());
  uint32_t total = *stored;
  for (size_t i = 0; i < posts.size() && i < kCommentPosts; ++i) {
    const auto& post = posts[i];
    auto comments = client.fetch_comments_full(post.permalink, kMostComments);
    if (!comments) {
      log->warn("sentinel: fetch_comments_full failed for '{}': {}", post.permalink, comments.error().message());
      sources.sleep(kCommentPause);
      continue;
    }
    auto added = store_post_comments(sources, db_path, target, *comments);
    if (!added) return std::unexpected(added.error());
    total += *added;
    sources.sleep(kCommentPause);
  }
  log->info("sentinel: subreddit r/{} inserted {} new signals", watch.topic, total);
  return total;
}

SentinelResult<uint32_t> run_once(const CrawlSources& sources, const std::string& db_path, std::string_view user_id) {
  auto watches = list_watches(db_path, user_id);
  if (!watches) return std::unexpected(watches.error());
  uint32_t total = 0;
  const std::string captured_at = now_text();
  for (const Watch& w : *watches) {
    if (!w.enabled) continue;
    SentinelResult<uint32_t> added = 0u;
    if (w.watch_type == kSubredditWatch) {
      added = run_once_subreddit(sources, db_path, user_id, captured_at, w);
    } else if (w.watch_type == kTopicWatch) {
      added = crawl_topic_watch(sources, db_path, user_id, captured_at, w);
    } else {
      crawl_log()->warn("sentinel: unknown watch_type '{}' for watch id={} topic='{}' — skipping", w.watch_type, w.id,
                        w.topic);
      continue;
    }
    if (!added) return std::unexpected(added.error());
    total += *added;
  }
  return total;
}

CrawlSources default_sources(std::function<std::optional<security::KeyManager>()> keys,
                             std::function<std::shared_ptr<util::WorkLane>()> lane) {
  CrawlSources s;
  s.topic_signals = [keys, lane](std::string_view vertical, std::string_view topic)
      -> std::expected<std::vector<ExternalSignal>, signals::VerticalError> {
    // The key copy outlives the vertical built over it.
    const auto held = keys ? keys() : std::nullopt;
    auto resolved = resolve_vertical(vertical, held ? &*held : nullptr, lane ? lane() : nullptr);
    if (!resolved) {
      return std::unexpected(signals::VerticalError{
          .kind = signals::VerticalError::Kind::Message,
          .text = SentinelError{SentinelError::Kind::UnknownVertical, std::string(vertical)}.message()});
    }
    return resolved->external_signals(topic);
  };
  s.reddit = [keys] {
    auto held = keys();
    return signals::RedditClient::from_env(held ? &*held : nullptr);
  };
  s.pullpush = [] { return signals::PullPushClient(); };
  s.youtube = [keys] {
    auto held = keys();
    return signals::YouTubeClient::from_env(held ? &*held : nullptr);
  };
  return s;
}

}  // namespace quil::sentinel
