#include "voice_dictionary/voice_formatter.hpp"

#include <gtest/gtest.h>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::voice_dictionary {
namespace {

struct FormatCase {
  const char* input;
  const char* formatted;
};

TEST(VoiceFormatter, JapaneseRulesApplyInTheirOrder) {
  const FormatCase cases[] = {
      {"", ""},
      {"かっこ東京かっこ閉じ", "「東京」"},
      {"まるかっこ注まるかっこ閉じ", "（注）"},
      {"丸括弧注丸括弧閉じ", "（注）"},
      {"かっこ引用", "「引用」"},           // an open bracket is closed at the end
      {"まるかっこ注", "（注）"},
      {"」余り」", "」余り」"},              // surplus closers stay
      {"えーと、あのー", ""},               // fillers go, the leading 、 with them
      {"了解です", "了解です。"},
      {"了解です。", "了解です。"},
      {"こうして進めます", "して進めます。"},  // fillers inside words too
      {"行きますか", "行きます。か"},       // ます comes before ますか
      {"行きます。帰ります", "行きます。帰ります"},  // one ます。 anywhere stops the rest
      {"終わりました。また来週", "終わりました。\nまた、来週"},
      {"東京じゃなくて大阪です", "東京大阪です。"},
      {"はい  はい", "はい はい"},
      {"はい\u3000 はい", "はい\u3000はい"},
      {"はい\u3000\u3000\u3000はい", "はい\u3000はい"},
      {"。。、はい", "はい"},
      {"しかし、、行った", "しかし、行った"},  // 、、 folds
      {"  \u3000はい\n", "はい"},
      {"１２３です", "１２３です。"},          // full-width digits pass through unchanged
      {"123ﾃｽﾄ", "123ﾃｽﾄ"},                  // half-width kana too
  };
  VoiceFormatter formatter;
  for (const auto& c : cases) EXPECT_EQ(formatter.format(c.input), c.formatted) << c.input;
}

TEST(VoiceFormatter, DictionaryReadingsBecomeTermsLongestFirst) {
  const VoiceFormatter formatter({{"ぷろ", "Pro"}, {"ぷろじぇくと", "Project"}, {"ai", "AI"}, {"くらうど", "Cloudです"}});
  const FormatCase cases[] = {
      {"ぷろじぇくととぷろ", "ProjectとPro"},
      {"email", "emAIl"},                 // no word boundaries
      {"ぷろじぇく", "Proじぇく"},         // a near miss keeps the shorter reading only
      {"クラウド", "クラウド"},            // katakana is not the hiragana reading
      {"くらうど", "Cloudです。"},         // a term goes through the later rules
  };
  for (const auto& c : cases) EXPECT_EQ(formatter.format(c.input), c.formatted) << c.input;
}

TEST(VoiceFormatter, LoadsTheDictionaryTheLastRowOfAReadingWinning) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store(dir.path());
  quil::testing::exec(conn,
                      "INSERT INTO dictionary (reading, term) VALUES ('けい', 'K'), ('けい', 'Kei'), ('', 'empty'), "
                      "(NULL, 'none'), ('すう', x'3137'), ('くら', 'Cloud')");
  auto formatter = VoiceFormatter::load_dictionary(conn);
  EXPECT_EQ(formatter.dictionary(),
            (std::unordered_map<std::string, std::string>{{"けい", "Kei"}, {"くら", "Cloud"}}));
  EXPECT_EQ(formatter.format("けいとくら"), "KeiとCloud");
}

TEST(FormatVoiceText, FormatsWithTheStoredDictionaryAndRefusesABrokenLock) {
  quil::testing::TempDir dir;
  db::DbState state(quil::testing::open_store(dir.path()));
  quil::testing::exec(**state.lock(), "INSERT INTO dictionary (reading, term) VALUES ('きる', 'Quil')");
  EXPECT_EQ(format_voice_text("きるを使います", state), "Quilを使います。");

  try {
    auto held = state.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(format_voice_text("はい", state).error(), "DB lock: poisoned lock: another task failed inside");
}

TEST(ToCodePoints, StrayBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_code_points("aは\xff"), std::u32string(U"aは\uFFFD"));
}

}  // namespace
}  // namespace quil::voice_dictionary
