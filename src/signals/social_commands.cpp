#include "signals/social_commands.hpp"

#include <fmt/format.h>

#include "security/key_manager.hpp"
#include "signals/bluesky.hpp"
#include "signals/instagram.hpp"
#include "signals/mastodon.hpp"
#include "signals/nitter.hpp"
#include "signals/pullpush.hpp"
#include "signals/reddit.hpp"
#include "signals/signal.hpp"
#include "signals/threads.hpp"
#include "signals/tiktok.hpp"
#include "signals/tumblr.hpp"
#include "signals/twitter_indirect.hpp"
#include "signals/youtube.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"

namespace quil::signals {
namespace {

using SocialSignals = std::vector<ExternalSignal>;

// The first `most` records as signals of one source.
template <class Record, class UrlOf, class LanguageOf>
void social_append(SocialSignals& out, std::string_view source, std::string_view topic, const std::vector<Record>& records,
                   size_t most, UrlOf url_of, LanguageOf language_of) {
  for (size_t i = 0; i < records.size() && i < most; ++i) {
    out.push_back(make_signal(std::string(source), std::string(topic), record_json(records[i]), url_of(records[i]),
                              language_of(records[i]), system_now()));
  }
}

template <class Record>
std::optional<std::string> social_url(const Record& r) {
  return r.url.empty() ? std::nullopt : std::optional(r.url);
}

template <class Record>
std::optional<std::string> social_no_language(const Record&) {
  return std::nullopt;
}

constexpr size_t kSocialAll = std::numeric_limits<size_t>::max();

std::string social_without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// A copy of the shared key manager; its lock is held only for the copy.
std::optional<security::KeyManager> social_keys(CallContext& c) {
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) return **held;
  }
  return std::nullopt;
}

std::string social_required_text(CallContext& c, std::string_view key, std::string_view source) {
  auto value = c.arg<std::optional<std::string>>(key);
  if (!value || value->empty()) {
    throw ArgError{fmt::format("invalid args `{}` for command `signals_search_source`: the source {} needs it", key, source)};
  }
  return *value;
}

CommandResult social_answer(const SocialSignals& signals) { return OrderedJson::parse(signals_json(signals)); }

template <class T, class E>
std::optional<CommandResult> social_failed(const std::expected<T, E>& result) {
  if (result) return std::nullopt;
  return CommandResult(std::unexpected(command_error(result.error())));
}

std::optional<CommandResult> social_reddit(CallContext& c, const std::string& source, const std::string& topic,
                                           const RedditClient& reddit) {
  SocialSignals out;
  auto post_url = [](const auto& r) { return r.permalink.empty() ? std::nullopt : std::optional(r.permalink); };
  auto language = [](const auto& r) { return r.language; };
  if (source == "reddit" || source == "reddit-comment") {
    auto posts = reddit.search_historical(topic, 500);
    if (auto failed = social_failed(posts)) return failed;
    if (posts->size() > 60) posts->resize(60);
    if (source == "reddit") {
      social_append(out, source, topic, *posts, kSocialAll, post_url, language);
      return social_answer(out);
    }
    for (size_t i = 0; i < posts->size() && i < 5; ++i) {
      auto comments = reddit.fetch_comments((*posts)[i].permalink);
      if (!comments) {
        util::logger("quil::signals")
            ->warn("Reddit comments failed for '{}': {}", util::escape_for_log((*posts)[i].permalink),
                   util::escape_for_log(comments.error().text));
        continue;
      }
      social_append(out, source, topic, *comments, kSocialAll, post_url, language);
    }
    return social_answer(out);
  }
  if (source == "reddit-post") {
    const std::string subreddit = social_required_text(c, "subreddit", source);
    if (!valid_subreddit_name(subreddit)) {
      return CommandResult(std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid subreddit name " + util::quote_for_display(util::utf8_truncate(subreddit, 100))}));
    }
    social_append(out, source, topic, reddit.crawl_subreddit_full(subreddit, 5000), kSocialAll, post_url, language);
    return social_answer(out);
  }
  if (source == "reddit-comment-full") {
    auto comments = reddit.fetch_comments_full(social_required_text(c, "permalink", source), 500);
    if (auto failed = social_failed(comments)) return failed;
    social_append(out, source, topic, *comments, kSocialAll, post_url, language);
    return social_answer(out);
  }
  return std::nullopt;
}

std::optional<CommandResult> social_youtube(CallContext& c, const std::string& source, const std::string& topic,
                                            const security::KeyManager* keys) {
  auto youtube = YouTubeClient::from_env(keys);
  if (!youtube) {
    return CommandResult(std::unexpected(CommandError{ErrorKind::NotConfigured, security::missing_service_key_error(kYouTubeKeySecret)}));
  }
  auto hit_url = [](const YouTubeHit& h) { return h.url; };
  SocialSignals out;
  if (source == "youtube") {
    auto hits = youtube->search(topic, 5);
    if (auto failed = social_failed(hits)) return failed;
    social_append(out, source, topic, *hits, kSocialAll, hit_url, social_no_language<YouTubeHit>);
    return social_answer(out);
  }
  auto handle = c.arg<std::optional<std::string>>("handle");
  auto channel_id = c.arg<std::optional<std::string>>("channelId");
  auto hits = youtube->fetch_channel_with_videos(handle, channel_id, 5);
  if (auto failed = social_failed(hits)) return failed;
  for (const YouTubeHit& hit : *hits) {
    out.push_back(make_signal(hit.video_id ? "youtube_video" : "youtube_channel", topic, record_json(hit), hit.url,
                              std::nullopt, system_now()));
  }
  return social_answer(out);
}

std::optional<CommandResult> social_pages(CallContext& c, const std::string& source, const std::string& topic) {
  SocialSignals out;
  const std::string tag = social_without_spaces(topic);
  if (source == "tiktok" || source == "tiktok-video") {
    TikTokClient tiktok;
    if (source == "tiktok") {
      auto tags = tiktok.fetch_for_aliases({util::unicode_lower(tag)});
      if (auto failed = social_failed(tags)) return failed;
      const std::string base = tiktok.web_base();
      social_append(out, source, topic, *tags, kSocialAll,
                    [&](const TikTokTrendingHashtag& h) { return std::optional(base + "/tag/" + h.hashtag_name); },
                    social_no_language<TikTokTrendingHashtag>);
    } else {
      auto videos = tiktok.search_videos_via_web(topic, 30);
      if (auto failed = social_failed(videos)) return failed;
      const std::string base = tiktok.web_base();
      social_append(out, source, topic, *videos, kSocialAll,
                    [&](const TikTokVideoStats& v) -> std::optional<std::string> {
                      if (v.author.empty() || v.video_id.empty()) return std::nullopt;
                      return fmt::format("{}/@{}/video/{}", base, v.author, v.video_id);
                    },
                    social_no_language<TikTokVideoStats>);
    }
  } else if (source == "bluesky") {
    auto posts = BlueskyClient().search(topic);
    if (auto failed = social_failed(posts)) return failed;
    social_append(out, source, topic, *posts, 20, social_url<BlueskyPost>, social_no_language<BlueskyPost>);
  } else if (source == "mastodon") {
    auto posts = MastodonClient().fetch_tag(tag);
    if (auto failed = social_failed(posts)) return failed;
    social_append(out, source, topic, *posts, 15, social_url<MastodonPost>, social_no_language<MastodonPost>);
  } else if (source == "threads" || source == "x-mentions") {
    auto posts = source == "threads" ? ThreadsClient().fetch_tag(tag) : TwitterClient().search_mentions(topic);
    if (auto failed = social_failed(posts)) return failed;
    social_append(out, "threads", topic, *posts, 15, social_url<ThreadsPost>, social_no_language<ThreadsPost>);
  } else if (source == "tumblr") {
    auto posts = TumblrClient().fetch_tag(topic);
    if (auto failed = social_failed(posts)) return failed;
    social_append(out, source, topic, *posts, 15, social_url<TumblrPost>, social_no_language<TumblrPost>);
  } else if (source == "twitter") {
    const auto alias = c.arg<std::optional<std::string>>("alias");
    const auto text = c.arg<std::optional<std::string>>("text").value_or("");
    const TwitterIndirectResult found = TwitterIndirectClient().gather_for_topic(topic, alias, text, "");
    social_append(out, source, topic, found.profiles, kSocialAll, social_url<TwitterProfileSnapshot>,
                  social_no_language<TwitterProfileSnapshot>);
    social_append(out, source, topic, found.tweets, kSocialAll, social_url<TwitterTweetSnapshot>,
                  social_no_language<TwitterTweetSnapshot>);
  } else if (source == "x-nitter") {
    auto tweets = NitterClient().search(topic, 50);
    if (auto failed = social_failed(tweets)) return failed;
    social_append(out, source, topic, *tweets, kSocialAll, social_url<NitterTweet>, social_no_language<NitterTweet>);
  } else if (source == "instagram") {
    auto posts = InstagramClient().search_posts(topic, 20);
    if (auto failed = social_failed(posts)) return failed;
    social_append(out, source, topic, *posts, kSocialAll, social_url<InstagramPost>, social_no_language<InstagramPost>);
  } else {
    return std::nullopt;
  }
  return social_answer(out);
}

}  // namespace

std::optional<CommandResult> search_social_source(CallContext& c, const std::string& source, const std::string& topic) {
  if (source == "youtube" || source == "youtube_channel") {
    auto keys = social_keys(c);
    return social_youtube(c, source, topic, keys ? &*keys : nullptr);
  }
  if (source.starts_with("reddit")) {
    auto keys = social_keys(c);
    return social_reddit(c, source, topic, RedditClient::from_env(keys ? &*keys : nullptr));
  }
  if (source == "pullpush") {
    const std::string subreddit = social_required_text(c, "subreddit", source);
    auto posts = PullPushClient().backfill_subreddit_posts(subreddit, 5000);
    if (auto failed = social_failed(posts)) return failed;
    SocialSignals out;
    social_append(out, "reddit-post", topic, *posts, kSocialAll,
                  [](const PullPushPost& p) { return p.permalink.empty() ? std::nullopt : std::optional(p.permalink); },
                  [](const PullPushPost& p) { return p.language; });
    return social_answer(out);
  }
  return social_pages(c, source, topic);
}

}  // namespace quil::signals
