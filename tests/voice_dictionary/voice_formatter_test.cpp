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
      {"こうして進めます", "こうして進めます。"},  // a filler's letters inside a word stay
      {"行きますか", "行きますか。"},       // ます goes on in か: the mark comes after ますか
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

// What was said stays said: a filler goes only where it stands alone, a
// sentence ending inside a longer phrase gets no mark, and a sentence that
// already ends in a mark gets no second one.
TEST(VoiceFormatter, RemovesOnlyStandaloneFillersAndNeverDoublesAMark) {
  const FormatCase cases[] = {
      {"いいですね。", "いいですね。"},
      {"私としては、賛成です。", "私としては、賛成です。"},
      {"としては、", "としては、"},
      {"行くんですか？", "行くんですか？"},
      {"いいですね！", "いいですね！"},
      {"会議は三時ですか", "会議は三時ですか。"},
      {"したがって延期", "したがって延期"},
      {"あの人が来ました", "あの人が来ました。"},
      {"ちょっと待ってください", "ちょっと待ってください。"},
      {"まあまあです", "まあまあです。"},
      {"今日は、えーと、晴れ", "今日は、晴れ"},
      {"えーと あのー 晴れ", "晴れ"},
      {"えーと明日は晴れ", "明日は晴れ"},  // a drawn-out hesitation needs no pause after it
      {"あのうちは広い", "あのうちは広い"},
  };
  VoiceFormatter formatter;
  for (const auto& c : cases) EXPECT_EQ(formatter.format(c.input), c.formatted) << c.input;

  const char* fillers[] = {"えーっとですね", "なんですけど", "と言いますか", "何て言うか", "っていう",
                           "みたいな",       "ですけど",     "えーっと",     "ですね",     "的には",
                           "えーと",         "あのー",       "あのう",       "うーん",     "えー",
                           "あの",           "まあ",         "なんか",       "こう",       "ほら",
                           "ちょっと"};
  for (std::string filler : fillers) {
    EXPECT_EQ(formatter.format(filler + "、会議は三時"), "会議は三時") << filler << " at the start";
    EXPECT_EQ(formatter.format("会議は、" + filler + "、三時"), "会議は、三時") << filler << " between commas";
    EXPECT_EQ(formatter.format("会議は三時 " + filler), "会議は三時") << filler << " at the end";
    const std::string inside = "口癖の" + filler + "が多い";
    EXPECT_EQ(formatter.format(inside), inside) << filler << " inside a phrase";
  }
}

// A verb or adjective that describes the noun after it ends no sentence:
// the phrase stays whole, and the sentence gets its one mark where it ends.
TEST(VoiceFormatter, EndsASentenceOnlyWhereItEndsNotBeforeTheNounAVerbDescribes) {
  const FormatCase whole_phrases[] = {
      {"こうした対策を取ります", "こうした対策を取ります。"},
      {"話した件", "話した件"},
      {"持っている資料", "持っている資料"},
      {"できる人", "できる人"},
      {"先週話した件を確認します", "先週話した件を確認します。"},
      {"昨日できた資料を送ります", "昨日できた資料を送ります。"},
      {"使われていた仕組み", "使われていた仕組み"},
      {"重要である点", "重要である点"},
      {"読んだ本", "読んだ本"},
      {"好きだった曲", "好きだった曲"},
      {"共有すべき内容", "共有すべき内容"},
      {"結果を報告書にまとめる", "結果を報告書にまとめる"},
      {"わかった事実", "わかった事実"},
      {"準備しておく資料はメールで送りました", "準備しておく資料はメールで送りました。"},
  };
  const FormatCase sentence_ends[] = {
      {"会議が終わってしまった", "会議が終わってしまった。"},
      {"資料を確認した", "資料を確認した。"},
      {"資料を確認した 次は予算", "資料を確認した。 次は予算"},
      {"準備できる", "準備できる。"},
      {"資料を持っている\u3000以上", "資料を持っている。\u3000以上"},
      {"そうなんだ", "そうなんだ。"},
      {"了解です次は予算", "了解です。次は予算"},
      {"送りました予算は来週", "送りました。予算は来週"},
      {"こうした対策を取りました", "こうした対策を取りました。"},
  };
  VoiceFormatter formatter;
  for (const auto& c : whole_phrases) EXPECT_EQ(formatter.format(c.input), c.formatted) << c.input;
  for (const auto& c : sentence_ends) EXPECT_EQ(formatter.format(c.input), c.formatted) << c.input;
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
  EXPECT_EQ(format_voice_text("はい", state).error(), (CommandError{ErrorKind::Storage, "DB lock: poisoned lock: another task failed inside"}));
}

TEST(ToCodePoints, StrayBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_code_points("aは\xff"), std::u32string(U"aは\uFFFD"));
}

}  // namespace
}  // namespace quil::voice_dictionary
