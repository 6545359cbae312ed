#include "signals/pullpush.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "signals/extract.hpp"
#include "signals/json_in.hpp"
#include "signals/language.hpp"
#include "signals/reddit.hpp"
#include "util/utf8.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kPullPushTimeoutSecs = 20;

const StepTexts kPullPushTexts{.send = "pullpush req: {}", .status = "pullpush HTTP {}", .body = "pullpush parse: {}"};

// One raw post, or nothing when it has no id.
std::optional<PullPushPost> pullpush_read_post(const JsonIn& raw, std::string_view permalink_base) {
  auto id = raw.opt_str("id");
  PullPushPost post;
  auto name = raw.opt_str("name");
  auto permalink = raw.opt_str("permalink").value_or("");
  post.subreddit = raw.opt_str("subreddit").value_or("");
  post.title = raw.opt_str("title").value_or("");
  post.selftext = raw.opt_str("selftext").value_or("");
  post.score = raw.opt_i64("score").value_or(0);
  post.num_comments = raw.opt_i64("num_comments").value_or(0);
  post.created_utc = raw.opt_f64("created_utc").value_or(0.0);
  post.author = raw.opt_str("author").value_or("[deleted]");
  if (!id) return std::nullopt;
  post.id = std::move(*id);
  post.name = name ? std::move(*name) : "t3_" + post.id;
  if (!permalink.empty()) post.permalink = permalink.starts_with("http") ? permalink : reddit_link(permalink_base, permalink);
  post.language = detect_language(post.title + " " + post.selftext);
  return post;
}

}  // namespace

PullPushClient::PullPushClient(PullPushOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kPullPushTimeoutSecs, kPullPushUserAgent)),
      permalink_base_(std::move(options.permalink_base)),
      sleep_(std::move(options.sleep)) {}

SourceResult<std::vector<PullPushPost>> PullPushClient::backfill_subreddit_posts(std::string_view subreddit,
                                                                                 size_t max_posts) const {
  if (!valid_subreddit_name(subreddit)) {
    return std::unexpected(SourceError{
        .text = "pullpush req: invalid subreddit name " + util::quote_for_display(util::utf8_truncate(subreddit, 100)),
        .kind = ErrorKind::InvalidInput});
  }
  std::vector<PullPushPost> out;
  std::unordered_set<std::string> held;
  std::optional<double> bound;
  while (out.size() < max_posts) {
    const size_t size = std::clamp<size_t>(max_posts - out.size(), 1, 100);
    std::string path = fmt::format("/reddit/search/submission/?subreddit={}&size={}&sort=desc&sort_type=created_utc",
                                   urlencode(subreddit), size);
    if (bound) path += fmt::format("&before={}", static_cast<int64_t>(std::trunc(*bound)));
    auto text = endpoint_.get(path);
    if (!text) return std::unexpected(source_error(text.error(), kPullPushTexts));
    std::vector<PullPushPost> page;
    bool empty = false;
    auto done = read_answer(*text, [&](const JsonIn& root) {
      const auto raws = root.required("data").items();
      empty = raws.empty();
      for (const JsonIn& raw : raws) {
        if (auto post = pullpush_read_post(raw, permalink_base_)) page.push_back(std::move(*post));
      }
    });
    if (!done) {
      return std::unexpected(SourceError{.text = fmt::format("pullpush parse: {}", done.error()), .kind = ErrorKind::ServiceFailed});
    }
    if (empty || page.empty()) break;
    const double oldest = page.back().created_utc;
    for (PullPushPost& post : page) {
      // The page size keeps the list within the maximum; a post already
      // held (an archive ignoring the bound) is not taken twice.
      if (out.size() < max_posts && held.insert(post.id).second) out.push_back(std::move(post));
    }
    if (oldest <= 0 || (bound && !(oldest < *bound))) break;
    bound = oldest;
    sleep_(kPullPushPause);
  }
  return out;
}

}  // namespace quil::signals
