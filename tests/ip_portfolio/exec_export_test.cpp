// The executive one-pager: the whole report for the built-in portfolio
// against a golden file under a fixed clock, then each rule of its
// numbers and sections on a snapshot made for the rule.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "ip_portfolio/exec_export.hpp"
#include "support/source_tree.hpp"

namespace quil::ip_portfolio {
namespace {

// 2026-01-31 09:05:07.5 UTC: the footer shows whole seconds.
util::SystemTime export_clock() {
  return util::SystemTime(std::chrono::seconds(1769850307)) + std::chrono::milliseconds(500);
}

std::string export_golden(const char* name) {
  std::ifstream in(quil::testing::source_tree() / "tests/ip_portfolio/golden" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ExportRequest request_of(const char* json) {
  auto read = read_export_request(json);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read.value_or(ExportRequest{});
}

std::string report(const char* json, std::span<const IpSnapshot> snapshots = portfolio_snapshots()) {
  return generate_export(request_of(json), snapshots, export_clock()).content;
}

TEST(ExecutiveExport, TheWholePortfolioForTheExecutiveMatchesItsGoldenFile) {
  EXPECT_EQ(report(R"({"ip_ids":[],"period_days":30,"reader":"executive","format":"markdown"})"),
            export_golden("executive.md"));
}

TEST(ExecutiveExport, TheReaderSetsTheOwnerAndTheClosingLine) {
  const std::string business = report(R"({"ip_ids":["風の旅人"],"period_days":7,"reader":"business_head","format":"markdown"})");
  EXPECT_NE(business.find("1. **風の旅人**: Reddit AMA を企画 ← SNS担当G\n"), std::string::npos) << business;
  EXPECT_NE(business.find("\n> 今月中に SNS 担当・制作 P・ライセンス G の横断チームを立ち上げ、施策を並列実行する体制を整備してください。\n"),
            std::string::npos);
  const std::string mine = report(R"([["kaze_no_tabibito"], 7, "sns_manager", "markdown"])");
  EXPECT_NE(mine.find("← 自分\n"), std::string::npos) << mine;
  EXPECT_NE(mine.find("\n> 今週中に着手できる最優先タスク: 上記 1 番のアクションを即時実行。テンプレートは ActionGroup カード「Reddit AMA を企画」から取得できます。\n"),
            std::string::npos);
  EXPECT_NE(mine.find("*対象: 自社 1 IP | 期間: 過去 7 日 | 2026-01-31 09:05:07 UTC | Quil AI*\n"), std::string::npos) << mine;
}

TEST(ExecutiveExport, IdsThatMatchNothingGiveTheEmptyReport) {
  const std::string empty = report(R"({"ip_ids":["Starry Sky Atelier"],"period_days":30,"reader":"executive","format":"markdown"})");
  for (const char* part : {"## 今週の承認事項(0件)\n\n承認事項なし\n", "|----|--------|--------|------------|\n\n",
                           "**合計機会損失推定額: ¥0.0億/年**", "### 今週実行(緊急)\n\n緊急アクションなし\n\n### 今月実行(中期)\n\n\n>",
                           "> **推定機会損失 ¥0.0億/年**", "|-----------|--------|----------|-----|------|\n\n## 制約・リスク",
                           "*対象: 自社 0 IP |"}) {
    EXPECT_NE(empty.find(part), std::string::npos) << part << "\n---\n" << empty;
  }
}

TEST(ExecutiveExport, ATitleAskedTwiceIsReportedOnceInTableOrder) {
  const std::string twice = report(
      R"({"ip_ids":["海辺の喫茶店","kaze_no_tabibito","umibe_no_kissaten","風の旅人"],"period_days":30,"reader":"executive","format":"markdown"})");
  const size_t wind = twice.find("| 風の旅人 |");
  const size_t cafe = twice.find("| 海辺の喫茶店 |");
  ASSERT_NE(wind, std::string::npos);
  ASSERT_NE(cafe, std::string::npos);
  EXPECT_LT(wind, cafe);
  EXPECT_EQ(twice.find("| 風の旅人 |", wind + 1), std::string::npos);
  EXPECT_NE(twice.find("自社 2 IP"), std::string::npos);
}

// A snapshot made for the rules: four titles needing action, a tie for
// the largest loss, a budget past a thousand and a return of 0.
const std::array<IpSnapshot, 5> kRuleSnapshots = {{
    {"a", "甲", "Critical", "行動A", 32.5f, 8.5f, 10},
    {"b", "乙", "Healthy", "行動B", 1.0f, 0.0f, 90},
    {"c", "丙", "Warning", "行動C", 32.5f, -3.0f, 40},
    {"d", "丁", "Critical", "行動D", 0.3f, 5.0f, 20},
    {"e", "戊", "Critical", "行動E", 0.25f, 2.5f, 15},
}};

TEST(ExecutiveExport, TheNumbersFollowTheirRoundingRules) {
  const std::string r = report(R"({"ip_ids":[],"period_days":0,"reader":"executive","format":"markdown"})", kRuleSnapshots);
  // The later of two equal largest losses is the approval item; its budget
  // has plain digits there and grouped ones in the table.
  EXPECT_NE(r.find("**丙 — 行動C**  \n予算: ¥3250万 / ROI: -3倍 / 投資回収: 0日\n"), std::string::npos) << r;
  EXPECT_NE(r.find("| 行動A | ¥3,250万 | ¥27.6億 | 8倍 | 35日 |"), std::string::npos) << r;  // 8.5 to even
  EXPECT_NE(r.find("| 行動B | ¥100万 | ¥0.0億 | 0倍 | 0日 |"), std::string::npos) << r;   // no return, no payback
  EXPECT_NE(r.find("| 行動D | ¥30万 | ¥0.2億 | 5倍 | 60日 |"), std::string::npos) << r;   // just above 0.15
  EXPECT_NE(r.find("| 行動E | ¥25万 | ¥0.1億 | 2倍 | 120日 |"), std::string::npos) << r;  // 2.5 to even
  EXPECT_NE(r.find("| 戊 | 15/100 | 🔴 Critical | ¥0.2億 |"), std::string::npos) << r;  // 0.25 to even
  EXPECT_NE(r.find("| 乙 | 90/100 | 🟢 Healthy | ¥1.0億 |"), std::string::npos) << r;
  EXPECT_NE(r.find("**合計機会損失推定額: ¥66.6億/年**"), std::string::npos) << r;
  // Only the first three needing action are this week's; all are this month's.
  EXPECT_NE(r.find("1. **甲**: 行動A ← 事業部\n2. **丙**: 行動C ← 事業部\n3. **丁**: 行動D ← 事業部\n\n### 今月実行(中期)"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("5. **戊**: English SNS アカウント強化 + Crunchyroll Store SKU 拡充 ← 事業部\n"), std::string::npos) << r;
}

TEST(ExecutiveExport, OtherFormatsAnswerTheirNoteOnly) {
  struct Format {
    const char* json;
    const char* note;
    const char* name;
  };
  const Format formats[] = {
      {R"({"ip_ids":[],"period_days":1,"reader":"executive","format":"ppt"})", "PPT 生成は次フェーズで実装(pptxgenjs 統合)", "ppt"},
      {R"({"ip_ids":["x"],"period_days":1,"reader":"sns_manager","format":"pdf"})",
       "PDF 生成は次フェーズで実装(headless Chrome / wkhtmltopdf 統合)", "pdf"},
      {R"({"ip_ids":[],"period_days":1,"reader":"business_head","format":"notion"})",
       "Notion エクスポートは次フェーズで実装(Notion API 統合)", "notion"},
  };
  for (const Format& f : formats) {
    const ExportResult result = generate_export(request_of(f.json), portfolio_snapshots(), export_clock());
    EXPECT_EQ(to_json(result).dump(), OrderedJson({{"format", f.name}, {"content", ""}, {"note", f.note}}).dump());
  }
}

TEST(ExecutiveExport, TheRequestReaderRefusesUnknownReadersAndMissingFields) {
  auto misspelt = read_export_request(R"({"ip_ids":[],"period_days":1,"reader":"executives","format":"markdown"})");
  ASSERT_FALSE(misspelt.has_value());
  EXPECT_NE(misspelt.error().find("unknown variant `executives`, expected one of `executive`, `business_head`, `sns_manager`"),
            std::string::npos)
      << misspelt.error();
  auto missing = read_export_request(R"({"ip_ids":[],"reader":"executive","format":"markdown"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `period_days`"), std::string::npos) << missing.error();
  auto too_long = read_export_request(R"({"ip_ids":[],"period_days":70000,"reader":"executive","format":"markdown"})");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().find("expected u16"), std::string::npos) << too_long.error();
}

}  // namespace
}  // namespace quil::ip_portfolio
