#include "verticals/anime/anime_vertical.hpp"

#include <array>
#include <mutex>

namespace quil::verticals {
namespace {

struct GlossaryRow {
  std::string_view term;
  std::string_view reading;  // empty: none (terms in Latin letters)
  std::string_view description;
};

constexpr std::array<GlossaryRow, 10> kAnimeGlossary = {{
    {"製作委員会", "せいさくいいんかい", "アニメの共同出資・権利保有体制"},
    {"クランチロール", "くらんちろーる", "Crunchyroll、北米最大手のアニメ配信"},
    {"AniList", "", "アニメ・漫画のスコアリング SNS"},
    {"MAL", "", "MyAnimeList、ファン投票スコア DB"},
    {"ライセンス", "らいせんす", "海外配信・グッズ展開の権利契約"},
    {"ローカライズ", "ろーからいず", "海外向けの吹替・字幕・カルチャー調整"},
    {"配信権", "はいしんけん", "ストリーミング配信を行う権利"},
    {"シーズン", "しーずん", "アニメ放送の季節区切り(年4回)"},
    {"聖地巡礼", "せいちじゅんれい", "アニメ舞台地の観光"},
    {"ファンダム", "ふぁんだむ", "海外ファンコミュニティ"},
}};

IndustryDictionary build_dictionary() {
  IndustryDictionary dictionary{std::string(kAnimeVerticalName), {}};
  for (const GlossaryRow& row : kAnimeGlossary) {
    dictionary.entries.push_back({std::string(row.term),
                                  row.reading.empty() ? std::nullopt : std::optional<std::string>(row.reading),
                                  std::string(row.description)});
  }
  return dictionary;
}

// Threads of a vertical's own gathering lane: enough for one gathering's
// sources side by side.
constexpr unsigned kGatherThreads = 8;

constexpr std::array<std::string_view, 25> kAnimeSourceIds = {
    "anilist", "anilist-review", "anilist-thread", "anilist-thread-comment", "anilist-recommendation",
    "mal",     "mal-review",     "mal-recommendation", "mal-news",         "mal-forum",
    "mal-forum-post", "mal-stats", "reddit",      "reddit-comment",        "news-en",
    "news-es", "tiktok",         "twitter",        "bluesky",               "mastodon",
    "threads", "tumblr",         "ann",            "animesuki",             "amiami"};

class AnimeVertical final : public Vertical {
 public:
  AnimeVertical(AnimeSources sources, std::shared_ptr<util::WorkLane> lane, GatherBounds bounds)
      : dictionary_(build_dictionary()),
        sources_(std::make_shared<const AnimeSources>(std::move(sources))),
        bounds_(bounds),
        lane_(std::move(lane)) {}
  std::string_view name() const override { return kAnimeVerticalName; }
  std::string_view version() const override { return "0.1.0"; }
  const IndustryDictionary& dictionary() const override { return dictionary_; }

  std::vector<std::string> data_sources() const override {
    std::vector<std::string> ids(kAnimeSourceIds.begin(), kAnimeSourceIds.end());
    if (sources_->youtube) ids.emplace_back("youtube");
    return ids;
  }

  std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> external_signals(
      std::string_view topic) const override {
    return gather_signals(sources_, lane(), topic, bounds_).signals;
  }
  std::expected<Gathered, signals::VerticalError> gather(std::string_view topic) const override {
    return gather_signals(sources_, lane(), topic, bounds_);
  }

 private:
  util::WorkLane& lane() const {
    std::lock_guard lock(lane_mutex_);
    if (!lane_) lane_ = std::make_shared<util::WorkLane>(util::ThreadName("quil-gather"), kGatherThreads);
    return *lane_;
  }

  IndustryDictionary dictionary_;
  std::shared_ptr<const AnimeSources> sources_;
  GatherBounds bounds_;
  mutable std::mutex lane_mutex_;
  mutable std::shared_ptr<util::WorkLane> lane_;
};

}  // namespace

std::shared_ptr<const Vertical> make_anime_vertical() { return make_anime_vertical(nullptr, nullptr); }

std::shared_ptr<const Vertical> make_anime_vertical(const security::KeyManager* keys,
                                                    std::shared_ptr<util::WorkLane> lane, GatherBounds bounds) {
  return make_anime_vertical(AnimeSources::from_env(keys, bounds.per_source), std::move(lane), bounds);
}

std::shared_ptr<const Vertical> make_anime_vertical(AnimeSources sources, std::shared_ptr<util::WorkLane> lane,
                                                    GatherBounds bounds) {
  return std::make_shared<const AnimeVertical>(std::move(sources), std::move(lane), bounds);
}

}  // namespace quil::verticals
