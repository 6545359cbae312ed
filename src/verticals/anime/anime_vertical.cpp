#include "verticals/anime/anime_vertical.hpp"

#include <array>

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

class AnimeVertical final : public Vertical {
 public:
  AnimeVertical() : dictionary_(build_dictionary()) {}
  std::string_view name() const override { return kAnimeVerticalName; }
  std::string_view version() const override { return "0.1.0"; }
  const IndustryDictionary& dictionary() const override { return dictionary_; }

 private:
  IndustryDictionary dictionary_;
};

}  // namespace

std::shared_ptr<const Vertical> make_anime_vertical() { return std::make_shared<const AnimeVertical>(); }

}  // namespace quil::verticals
