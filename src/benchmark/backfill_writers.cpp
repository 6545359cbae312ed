#include "benchmark/backfill_writers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sentinel/store.hpp"
#include "signals/social.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {
namespace {

using sentinel::BackfillSignal;
using sentinel::BackfillSignalWriter;

constexpr size_t kInstagramTitleChars = 120;

std::expected<BackfillSignalWriter, std::string> backfill_open(const SignalContext& c) {
  return BackfillSignalWriter::open(c.db_path, {.user_id = c.user_id,
                                                .watch_id = c.watch_id,
                                                .vertical = std::string(kBackfillVertical),
                                                .topic = c.topic});
}

std::string backfill_now(const SignalContext& c) { return util::to_rfc3339(c.now()); }

// The common writer: rows built by make (given the call's one "now"),
// each inserted by itself; "open: {}", "insert_signal: {}".
template <class Record, class Make>
WriteResult backfill_write(const SignalContext& c, const std::vector<Record>& items, Make make) {
  if (items.empty()) return size_t{0};
  auto writer = backfill_open(c);
  if (!writer) return std::unexpected("open: " + writer.error());
  const std::string now = backfill_now(c);
  size_t added = 0;
  for (const Record& item : items) {
    auto done = writer->insert(make(item, now));
    if (!done) return std::unexpected("insert_signal: " + done.error());
    added += static_cast<size_t>(*done);
  }
  return added;
}

std::string backfill_user_or_anon(const std::optional<std::string>& name) { return name.value_or("anon"); }

}  // namespace

std::optional<std::string> reddit_captured_at(double created_utc) {
  if (!(created_utc > 0)) return std::nullopt;  // NaN too
  // Beyond what the nanosecond clock holds (the year 2262) the instant has
  // no stamp of ours.
  constexpr double kLast = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  if (created_utc >= kLast) return std::nullopt;
  const auto secs = static_cast<int64_t>(std::trunc(created_utc));
  return util::to_rfc3339_seconds(util::SystemTime(std::chrono::seconds(secs)));
}

WriteResult save_mal_news(const SignalContext& c, const std::vector<signals::MalNews>& items) {
  return backfill_write(c, items, [](const signals::MalNews& n, const std::string&) {
    return BackfillSignal{"mal-news", n.title, n.excerpt, n.url, n.date};
  });
}

WriteResult save_mal_forum(const SignalContext& c, const std::vector<signals::MalForumTopic>& items) {
  return backfill_write(c, items, [](const signals::MalForumTopic& t, const std::string& now) {
    return BackfillSignal{"mal-forum", t.title, t.last_comment, t.url, now};
  });
}

WriteResult save_mal_reviews(const SignalContext& c, const std::vector<signals::MalReview>& items) {
  return backfill_write(c, items, [](const signals::MalReview& r, const std::string& now) {
    return BackfillSignal{"mal-review", fmt::format("{} (score {})", r.user_name, r.score), r.review, r.url, now};
  });
}

WriteResult save_reddit_hits(const SignalContext& c, const std::vector<signals::RedditHit>& items) {
  if (items.empty()) return size_t{0};
  auto writer = backfill_open(c);
  if (!writer) return std::unexpected("save_reddit_hits open: " + writer.error());
  if (auto ready = writer->prepare(); !ready) return std::unexpected("save_reddit_hits prepare: " + ready.error());
  size_t added = 0;
  for (const signals::RedditHit& hit : items) {
    std::string at = reddit_captured_at(hit.created_utc).value_or(backfill_now(c));
    auto done = writer->insert({"reddit", hit.title, hit.selftext, hit.permalink, std::move(at)});
    if (!done) return std::unexpected("save_reddit_hits insert: " + done.error());
    added += static_cast<size_t>(*done);
  }
  return added;
}

WriteResult save_youtube_hits(const SignalContext& c, const std::vector<signals::YouTubeHit>& items) {
  return backfill_write(c, items, [](const signals::YouTubeHit& v, const std::string&) {
    return BackfillSignal{"youtube", v.title, v.description, v.url, v.published_at};
  });
}

WriteResult save_nitter_tweets(const SignalContext& c, const std::vector<signals::NitterTweet>& items) {
  return backfill_write(c, items, [&c](const signals::NitterTweet& t, const std::string&) {
    return BackfillSignal{"x-nitter", fmt::format("@{} ({} likes / {} RTs)", t.handle, t.likes, t.retweets), t.text,
                          t.url, t.date.empty() ? backfill_now(c) : t.date};
  });
}

WriteResult save_tiktok_videos(const SignalContext& c, const std::vector<signals::TikTokVideoStats>& items) {
  return backfill_write(c, items, [](const signals::TikTokVideoStats& v, const std::string& now) {
    return BackfillSignal{
        "tiktok", fmt::format("@{} ({} likes / {} views)", v.author, v.like_count, v.play_count),
        fmt::format("likes={} views={} comments={} shares={} saves={}", v.like_count, v.play_count, v.comment_count,
                    v.share_count, v.collect_count),
        fmt::format("{}/@{}/video/{}", signals::kTikTokWebDefaultBase, v.author, v.video_id), now};
  });
}

WriteResult save_anilist_reviews(const SignalContext& c, const std::vector<signals::AniListReview>& items) {
  return backfill_write(c, items, [](const signals::AniListReview& r, const std::string& now) {
    return BackfillSignal{"anilist-review", backfill_user_or_anon(r.user_name) + " (AniList review)",
                          r.summary ? r.summary : r.body, r.site_url, now};
  });
}

WriteResult save_anilist_threads(const SignalContext& c, const std::vector<signals::AniListThread>& items) {
  return backfill_write(c, items, [](const signals::AniListThread& t, const std::string& now) {
    return BackfillSignal{"anilist-thread", t.title.value_or("(no title)"), t.body, t.site_url, now};
  });
}

WriteResult save_anilist_thread_comments(const SignalContext& c,
                                         const std::vector<signals::AniListThreadComment>& items) {
  return backfill_write(c, items, [](const signals::AniListThreadComment& m, const std::string& now) {
    return BackfillSignal{"anilist-thread-comment", backfill_user_or_anon(m.user_name) + " (thread comment)",
                          m.comment, m.site_url, now};
  });
}

WriteResult save_instagram_posts(const SignalContext& c, const std::vector<signals::InstagramPost>& items) {
  return backfill_write(c, items, [](const signals::InstagramPost& p, const std::string& now) {
    std::string title = p.title.empty() ? std::string("Instagram post") : util::utf8_truncate(p.title, kInstagramTitleChars);
    return BackfillSignal{"instagram", std::move(title), p.description, p.url, now};
  });
}

}  // namespace quil::benchmark
