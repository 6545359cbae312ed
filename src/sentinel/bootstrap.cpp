#include "sentinel/bootstrap.hpp"

#include "sentinel/titles.hpp"
#include "util/log.hpp"

namespace quil::sentinel {
namespace {

auto boot_log() { return util::logger("quil::sentinel"); }

constexpr std::string_view kLocalUser = "local";
constexpr std::string_view kAnimeIp = "anime-ip";
constexpr uint64_t kMinSubscribers = 500;
constexpr size_t kBackfillPosts = 5000;

}  // namespace

SentinelResult<uint32_t> backfill_subreddit_via_pullpush(const CrawlSources& sources, const std::string& db_path,
                                                         std::string_view user_id, std::string_view vertical,
                                                         std::string_view subreddit, int64_t watch_id,
                                                         size_t max_posts) {
  auto log = boot_log();
  auto posts = sources.pullpush().backfill_subreddit_posts(subreddit, max_posts);
  if (!posts) return std::unexpected(SentinelError::source(posts.error().text));
  log->info("pullpush backfill r/{}: fetched {} historical posts", subreddit, posts->size());
  auto writer = SignalBatchWriter::open(db_path,
                                        {.user_id = std::string(user_id),
                                         .watch_id = watch_id,
                                         .vertical = std::string(vertical),
                                         .topic = std::string(subreddit),
                                         .captured_at = now_text()},
                                        "prepare pullpush insert", sources.sleep);
  if (!writer) return std::unexpected(writer.error());
  uint32_t total = 0;
  for (size_t at = 0; at < posts->size(); at += kSignalPageRows) {
    std::vector<NewSignal> rows;
    for (size_t i = at; i < posts->size() && i < at + kSignalPageRows; ++i) {
      const auto& p = (*posts)[i];
      rows.push_back({.signal_kind = "reddit-post", .title = p.title, .body = p.selftext, .url = p.permalink,
                      .language = p.language});
    }
    auto added = writer->write_page(rows, "insert pullpush post");
    if (!added) return std::unexpected(added.error());
    for (bool a : *added) total += a ? 1 : 0;
  }
  log->info("pullpush backfill r/{}: inserted {} new signals ({} fetched, rest dedupe'd)", subreddit, total,
            posts->size());
  return total;
}

void bootstrap_subreddit_watches(const CrawlSources& sources, const std::string& db_path,
                                 const std::function<void(std::function<void()>)>& spawn) {
  auto log = boot_log();
  const signals::RedditClient reddit = sources.reddit();
  for (const SubredditTitle& t : kSubredditTitles) {
    auto count = count_topic_watches(db_path, kLocalUser, kAnimeIp, t.subreddit);
    if (!count) {
      log->warn("bootstrap_subreddit_watches: db open failed: {}", count.error().message());
      continue;
    }
    if (*count > 0) {
      log->debug("bootstrap_subreddit_watches: r/{} already registered — skip subscriber check", t.subreddit);
      continue;
    }
    auto subscribers = reddit.fetch_subreddit_subscribers(t.subreddit);
    if (!subscribers) {
      log->warn("bootstrap_subreddit_watches: fetch_subscribers r/{} failed: {} — skip", t.subreddit,
                subscribers.error().text);
      sources.sleep(std::chrono::milliseconds(500));
      continue;
    }
    if (*subscribers < kMinSubscribers) {
      log->info("bootstrap_subreddit_watches: r/{} subscribers={} < 500 — skip (covered by topic watch)", t.subreddit,
                *subscribers);
      sources.sleep(std::chrono::milliseconds(300));
      continue;
    }
    auto watch = add_watch(db_path, kLocalUser, kAnimeIp, t.subreddit, kSubredditWatch);
    if (watch) {
      log->info("bootstrap_subreddit_watches: registered r/{} (topic_jp='{}', subscribers={}) id={}", t.subreddit,
                t.title_jp, *subscribers, watch->id);
      spawn([sources, db_path, subreddit = std::string(t.subreddit), id = watch->id] {
        auto filled = backfill_subreddit_via_pullpush(sources, db_path, kLocalUser, kAnimeIp, subreddit, id,
                                                      kBackfillPosts);
        if (!filled) {
          boot_log()->warn("PullPush backfill r/{} failed: {} — skip (24h .json cron will catch up)", subreddit,
                           filled.error().message());
        }
      });
    } else {
      log->warn("bootstrap_subreddit_watches: add_subreddit_watch r/{} failed: {}", t.subreddit,
                watch.error().message());
    }
    sources.sleep(std::chrono::milliseconds(300));
  }
}

}  // namespace quil::sentinel
