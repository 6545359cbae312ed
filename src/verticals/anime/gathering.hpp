// The anime vertical's gathering: one title asked of every source, its
// hits turned into signals in source order and filtered by the name test
// (title_names.hpp).
//
// Sources that need nothing from each other are asked side by side, each
// on a task of the gathering lane: AniList (search, reviews, threads with
// their comments, recommendations), Google News per language, Jikan (search,
// then the per-id records and the forum pages), YouTube, Reddit (posts, then
// comments of the first five), and the eight per-name sources for the
// title. Once the AniList search has settled the English alias, TikTok and
// the per-name sources for the alias follow; once Reddit and the news have
// answered, the X embed service reads the post links in their texts.
//
// Bounds: each source's tasks stop starting requests once its own bound
// (per_source) has passed and the gathering stops waiting for it; the whole
// gathering answers when every source is done or when its total deadline
// passes, with the signals it has by then. A source's request still in
// flight past its bound is cancelled (within about 100 ms), so the lane's
// thread is soon free again; the source then logs its failure. A failing source is one
// warning line ("Bluesky failed for '<alias>': <why>", ...) and is skipped:
// the gathering itself never fails.
//
// What is asked once: the same request is never sent twice in one
// gathering. The X mentions source reads the same Threads tag page as the
// Threads source, so that page is read once and its posts are kept once;
// a per-name source whose request for the alias equals the one for the
// title is not asked again; and of the per-name sources, a hit with the
// same source and address as an earlier one is kept only the first time.
//
// Thread-safe: any number of gatherings may share one AnimeSources and one
// lane.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/amiami.hpp"
#include "signals/anilist.hpp"
#include "signals/animesuki.hpp"
#include "signals/ann.hpp"
#include "signals/bluesky.hpp"
#include "signals/google_news.hpp"
#include "signals/jikan.hpp"
#include "signals/mal_forum.hpp"
#include "signals/mastodon.hpp"
#include "signals/reddit.hpp"
#include "signals/signal.hpp"
#include "signals/threads.hpp"
#include "signals/tiktok.hpp"
#include "signals/tumblr.hpp"
#include "signals/twitter_indirect.hpp"
#include "signals/youtube.hpp"
#include "verticals/vertical.hpp"
#include "util/work_lane.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::verticals {

inline constexpr std::string_view kNewsLangsEnv = "QUIL_ANIME_NEWS_LANGS";

struct GatherBounds {
  std::chrono::milliseconds total{std::chrono::seconds(150)};
  std::chrono::milliseconds per_source{std::chrono::seconds(90)};
  // What the MyAnimeList source keeps of its bound after the forum scrape:
  // the longest its last page (pause and request bound) and then the
  // statistics request (pause and request bound) may take.
  std::chrono::milliseconds forum_reserve{std::chrono::seconds(38)};
};

// One client per source, built once with the vertical and shared read-only
// by its gatherings. Each member's default reads its address from the
// environment (QUIL_<SERVICE>_BASE_URL).
struct AnimeSources {
  signals::AniListClient anilist{};
  std::optional<signals::YouTubeClient> youtube;  // only with a YouTube key
  signals::RedditClient reddit{};
  signals::GoogleNewsClient news{};
  signals::MalClient mal{};
  signals::MalForumClient mal_forum{};
  signals::TikTokClient tiktok{};
  signals::BlueskyClient bluesky{};
  signals::MastodonClient mastodon{};
  signals::TwitterClient twitter{};
  std::optional<signals::TumblrClient> tumblr{signals::TumblrClient{}};
  signals::ThreadsClient threads{};
  signals::TwitterIndirectClient twitter_indirect{};
  signals::AnnClient ann{};
  signals::AnimeSukiClient animesuki{};
  signals::AmiAmiClient amiami{};

  // The clients with their keys from the secret store (AniList token,
  // Reddit credentials, YouTube key; keys null: the environment only) and
  // the forum pages' reading bound to per_source.
  static AnimeSources from_env(const security::KeyManager* keys, std::chrono::milliseconds per_source);
};

// The news languages: QUIL_ANIME_NEWS_LANGS split at "," and trimmed, empty
// pieces dropped (a lone comma: none); unset or blank: {"en", "es"}.
std::vector<std::string> news_languages();

// Gathers the topic's signals with the sources' tasks on lane, blocking
// the caller until every source is done or bounds.total has passed. Each
// source cut off by its bound, or whose turn on the lane came after it, is
// named in one warning line and makes the answer not whole.
Gathered gather_signals(std::shared_ptr<const AnimeSources> sources, util::WorkLane& lane, std::string_view topic,
                        const GatherBounds& bounds);

}  // namespace quil::verticals
