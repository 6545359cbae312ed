// The triage classifier on a table of Japanese and English posts: each
// post's class, reason and suggested action, the repeated-URL rule, and the
// view-count reader.
#include <gtest/gtest.h>

#include "sentinel/classifier.hpp"

namespace quil::sentinel {
namespace {

Signal post(int64_t id, std::string title, std::optional<std::string> body = std::nullopt,
            std::optional<std::string> url = std::nullopt, std::string kind = "reddit-post") {
  return {.id = id, .user_id = "u", .watch_id = 1, .vertical = "anime-ip", .topic = "t", .signal_kind = std::move(kind),
          .title = std::move(title), .body = std::move(body), .url = std::move(url), .captured_at = "2025-01-01T00:00:00+00:00"};
}

const char* const kTrailerReason = "公式トレーラーまたはアナウンスと判定。\"reddit-post\" は影響の大きいシグナルです。";
const char* const kViewsReason = "大規模な再生数を検出。\"reddit-post\" の拡散が進んでいます。";
const char* const kGeneralReason = "重要キーワード（公式発表・バイラルなど）を検出。\"reddit-post\" は要注目のシグナルです。";
const char* const kDerivedReason = "派生 UGC（コスプレ・ファンアート・リアクション・まとめなど）として分類。\"reddit-post\" は通常の熱量指標です。";
const char* const kPlainReason = "明示的なキーワードは検出されませんでした。\"reddit-post\" は通常のシグナルとして分類します。";
const char* const kArchiveReason = "重複 URL または再投稿キーワードを検出。\"reddit-post\" はアーカイブとして扱います。";
const char* const kLegal = "法務チームへ通知。海賊版・削除情報を確認し、プラットフォーム対応を検討してください。";
const char* const kOfficialAction = "公式アナウンスを確認。SNS・ニュースレターでの拡散タイミングを検討してください。";
const char* const kViral = "\"reddit-post\" のバイラル動向を監視。UGC の再投稿とコラボ提案の機会を検討してください。";
const char* const kGeneralAction = "シグナルの詳細を確認し、マーケティングアクションの要否を判断してください。";

TEST(SignalTriage, PostsFallIntoTheirClassesWithTheirReasons) {
  struct Case {
    const char* title;
    const char* body;
    SignalImportance importance;
    std::string reason;
    const char* action;
  };
  const Case cases[] = {
      {"Official Trailer", nullptr, SignalImportance::Critical, kTrailerReason, kOfficialAction},
      {"Frieren news", "This got banned but the official page is up", SignalImportance::Critical,
       "\"Frieren news\" にリスクキーワード（禁止・削除・海賊版）を検出。早急な確認が必要です。", kLegal},
      {"OFFICIAL art drop", nullptr, SignalImportance::Critical, kGeneralReason, kOfficialAction},
      {"Throwback official art", nullptr, SignalImportance::Archive, kArchiveReason, nullptr},
      {"1.5M views in a day", nullptr, SignalImportance::Critical, kViewsReason, kViral},
      {"I love this bandana", nullptr, SignalImportance::Critical,
       "\"I love this bandana\" にリスクキーワード（禁止・削除・海賊版）を検出。早急な確認が必要です。", kLegal},
      {"Some fan art I drew", nullptr, SignalImportance::Normal, kDerivedReason, nullptr},
      {"What did you think of episode 3?", nullptr, SignalImportance::Normal, kPlainReason, nullptr},
      {"【速報】第2期制作決定", nullptr, SignalImportance::Critical, kGeneralReason, kGeneralAction},
      {"公式PV第2弾公開", nullptr, SignalImportance::Critical, kGeneralReason, kOfficialAction},
      {"海賊版サイトに注意", nullptr, SignalImportance::Critical,
       "\"海賊版サイトに注意\" にリスクキーワード（禁止・削除・海賊版）を検出。早急な確認が必要です。", kLegal},
      {"コスプレしてみた", "イベントで撮影", SignalImportance::Normal, kDerivedReason, nullptr},
      {"再投稿: 名場面まとめ", nullptr, SignalImportance::Archive, kArchiveReason, nullptr},
      {"今日の感想", "とても良かった", SignalImportance::Normal, kPlainReason, nullptr},
      {"Viral clip", nullptr, SignalImportance::Critical, kGeneralReason, kGeneralAction},
      {"Views 500k already", nullptr, SignalImportance::Critical, kViewsReason, kViral},
  };
  for (const Case& c : cases) {
    std::vector<Signal> one{post(1, c.title, c.body ? std::optional<std::string>(c.body) : std::nullopt)};
    const ClassifiedSignals out = classify_signals(one);
    const auto& list = c.importance == SignalImportance::Critical ? out.critical
                       : c.importance == SignalImportance::Normal ? out.normal
                                                                  : out.archive;
    ASSERT_EQ(list.size(), 1u) << c.title;
    EXPECT_EQ(out.critical.size() + out.normal.size() + out.archive.size(), 1u) << c.title;
    EXPECT_EQ(list[0].title, c.title);
    EXPECT_EQ(list[0].reason, c.reason) << c.title;
    EXPECT_EQ(list[0].suggested_action, c.action ? std::optional<std::string>(c.action) : std::nullopt) << c.title;
  }
}

TEST(SignalTriage, ASecondAndThirdPostOfOneUrlAreArchivedWhateverTheySay) {
  const std::vector<Signal> signals = {
      post(1, "Official Trailer", std::nullopt, "https://x/1"),
      post(2, "Official Trailer mirror", std::nullopt, "https://x/1"),
      post(3, "banned", std::nullopt, "https://x/1"),
      post(4, "no link, no keyword"),
      post(5, "no link, no keyword"),
  };
  const ClassifiedSignals out = classify_signals(signals);
  ASSERT_EQ(out.critical.size(), 1u);
  EXPECT_EQ(out.critical[0].signal_id, 1);
  ASSERT_EQ(out.archive.size(), 2u);
  EXPECT_EQ(out.archive[0].signal_id, 2);
  EXPECT_EQ(out.archive[1].signal_id, 3);
  EXPECT_EQ(out.normal.size(), 2u);  // without a URL nothing is a repeat

  const OrderedJson j = to_json(out);
  EXPECT_EQ(j.begin().key(), "critical");
  EXPECT_EQ(j["archive"][0]["importance"], "archive");
  EXPECT_TRUE(j["archive"][0]["suggested_action"].is_null());
  std::string keys;
  for (auto it = j["critical"][0].begin(); it != j["critical"][0].end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "signal_id source title url timestamp importance reason suggested_action ");
  EXPECT_EQ(j["critical"][0]["reason"], kTrailerReason);
  const OrderedJson empty = to_json(classify_signals({}));
  EXPECT_EQ(empty.dump(), R"({"critical":[],"normal":[],"archive":[]})");
}

TEST(SignalTriage, LargeViewCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"499k views", false}, {"500k views", true}, {"0.9m views", false}, {"2 m views", false},
      {"10m views", true},   {"1.2million", true}, {"1.2万回再生", false}, {".5k likes", false},
      {"1.2.3k", false},     {"at 10m", true},     {"10", false},          {"3,500k", true},
      {"600K!", true},       {"no numbers", false},
  };
  for (const auto& [text, large] : cases) EXPECT_EQ(has_large_viewcount(text), large) << text;
}

}  // namespace
}  // namespace quil::sentinel
