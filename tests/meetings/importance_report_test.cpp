#include "meetings/importance_report.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::meetings {
namespace {

using quil::testing::exec;
using quil::testing::TempDir;

db::Connection open_store(const TempDir& dir) { return quil::testing::open_store(dir.path()); }

// Adds one decision; meetings are created on demand for the foreign key.
void add_decision(db::Connection& conn, std::string_view meeting_id, std::string_view score, std::string_view model,
                  std::string_view stamp, std::string_view user_override = "0") {
  static int next_id = 0;
  exec(conn, fmt::format("INSERT OR IGNORE INTO meetings (id) VALUES ('{0}');"
                         "INSERT INTO meeting_importance_history (id, meeting_id, signals_json, final_score, "
                         "applied_model, decision_timestamp, user_override) "
                         "VALUES ('h{1}', '{0}', '{{}}', {2}, '{3}', '{4}', {5})",
                         meeting_id, ++next_id, score, model, stamp, user_override));
}

std::string report_json(db::Connection& conn, std::string_view month) {
  auto report = monthly_report(conn, month);
  return report ? compact_json(to_json(*report)) : "error: " + report.error().message();
}

TEST(ImportanceReport, MonthWithoutDecisionsIsAnEmptyReport) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  add_decision(conn, "m1", "0.9", "sonnet", "2025-02-10 10:00:00");
  EXPECT_EQ(report_json(conn, "2025-03"),
            R"({"month":"2025-03","total":0,"sonnet_applied_count":0,"avg_score":0.0,"entries":[]})");
}

TEST(ImportanceReport, CountsAndAveragesTheMonthsDecisionsOldestFirst) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  add_decision(conn, "m3", "1.0", "sonnet", "2025-03-20 09:00:00", "1");
  add_decision(conn, "m1", "0.5", "sonnet", "2025-03-02 09:00:00");
  add_decision(conn, "m2", "0.75", "gemini", "2025-03-10 09:00:00");
  add_decision(conn, "m4", "0.1", "sonnet", "2025-04-02 09:00:00");
  EXPECT_EQ(report_json(conn, "2025-03"),
            R"({"month":"2025-03","total":3,"sonnet_applied_count":2,"avg_score":0.75,"entries":[)"
            R"({"meeting_id":"m1","final_score":0.5,"applied_model":"sonnet","decision_timestamp":"2025-03-02 09:00:00","user_override":false},)"
            R"({"meeting_id":"m2","final_score":0.75,"applied_model":"gemini","decision_timestamp":"2025-03-10 09:00:00","user_override":false},)"
            R"({"meeting_id":"m3","final_score":1.0,"applied_model":"sonnet","decision_timestamp":"2025-03-20 09:00:00","user_override":true}]})");
  // A 32-bit score is written as the float it is, without widening digits.
  EXPECT_EQ(report_json(conn, "2025-04"),
            R"({"month":"2025-04","total":1,"sonnet_applied_count":1,"avg_score":0.1,"entries":[)"
            R"({"meeting_id":"m4","final_score":0.1,"applied_model":"sonnet","decision_timestamp":"2025-04-02 09:00:00","user_override":false}]})");
}

TEST(ImportanceReport, MonthIsTheUtcMonthAsTheDatabaseReadsIt) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  struct Case {
    const char* stamp;
    bool in_march;
  } cases[] = {
      {"2025-03-01 00:00:00", true},
      {"2025-03-31T23:59:59Z", true},
      {"2025-04-01T08:00:00+09:00", true},   // 2025-03-31 23:00 UTC
      {"2025-02-28T23:59:59Z", false},
      {"2025-03-01T08:00:00+09:00", false},  // 2025-02-28 23:00 UTC
      {"2025-04-01 00:00:00", false},
      {"March 2025", false},                 // unreadable: no month at all
  };
  int n = 0;
  for (const auto& c : cases) add_decision(conn, "m" + std::to_string(++n), "0.5", "gemini", c.stamp);
  auto report = monthly_report(conn, "2025-03");
  ASSERT_TRUE(report) << report.error().message();
  std::vector<std::string> got, expected;
  for (const auto& entry : report->entries) got.push_back(entry.decision_timestamp);
  for (const auto& c : cases) {
    if (c.in_march) expected.push_back(c.stamp);
  }
  EXPECT_EQ(got, expected);

  for (const char* month : {"2025-3", "2025/03", "2025-03-01", "' OR 1=1 --"}) {
    auto odd = monthly_report(conn, month);
    ASSERT_TRUE(odd) << month;
    EXPECT_EQ(odd->total, 0u) << month;
    EXPECT_EQ(odd->month, month);
  }
}

TEST(ImportanceReport, RowsThatCannotBeReadCountNowhere) {
  // A file whose table lacks the NOT NULL constraints of the current schema.
  TempDir dir;
  auto conn = db::Connection::open((dir.path() / "quil.db").string());
  ASSERT_TRUE(conn);
  exec(*conn, R"(
    CREATE TABLE meeting_importance_history (id TEXT PRIMARY KEY, meeting_id TEXT, signals_json TEXT,
      final_score REAL, applied_model TEXT, decision_timestamp TIMESTAMP, user_override INTEGER);
    INSERT INTO meeting_importance_history (id, meeting_id, final_score, applied_model, decision_timestamp,
                                            user_override) VALUES
      ('ok-real', 'm1', 0.25, 'sonnet', '2025-03-01 01:00:00', 0),
      ('ok-int', 'm2', 1, 'gemini', '2025-03-01 02:00:00', 7),
      ('null-score', 'm3', NULL, 'sonnet', '2025-03-01 03:00:00', 0),
      ('text-score', 'm4', 'high', 'sonnet', '2025-03-01 04:00:00', 0),
      ('null-override', 'm5', 0.5, 'sonnet', '2025-03-01 05:00:00', NULL),
      ('wide-override', 'm6', 0.5, 'sonnet', '2025-03-01 06:00:00', 4294967296),
      ('real-override', 'm7', 0.5, 'sonnet', '2025-03-01 07:00:00', 0.5),
      ('null-model', 'm8', 0.5, NULL, '2025-03-01 08:00:00', 0);
  )");
  EXPECT_EQ(report_json(*conn, "2025-03"),
            R"({"month":"2025-03","total":2,"sonnet_applied_count":1,"avg_score":0.625,"entries":[)"
            R"({"meeting_id":"m1","final_score":0.25,"applied_model":"sonnet","decision_timestamp":"2025-03-01 01:00:00","user_override":false},)"
            R"({"meeting_id":"m2","final_score":1.0,"applied_model":"gemini","decision_timestamp":"2025-03-01 02:00:00","user_override":true}]})");
}

TEST(ImportanceReport, FailureWhileReadingRowsIsReportedNotTruncated) {
  TempDir dir;
  auto conn = db::Connection::open((dir.path() / "quil.db").string());
  ASSERT_TRUE(conn);
  // A view whose second row raises an error only when it is computed.
  exec(*conn, R"(
    CREATE VIEW meeting_importance_history AS
      SELECT 'm1' AS meeting_id, 0.5 AS final_score, 'sonnet' AS applied_model,
             '2025-03-01 00:00:00' AS decision_timestamp, 0 AS user_override
      UNION ALL
      SELECT 'm2', 0.5, 'sonnet', '2025-03-02 00:00:00', json('{broken');
  )");
  EXPECT_EQ(report_json(*conn, "2025-03"), "error: malformed JSON");
}

TEST(ImportanceReport, CommandReadsThroughItsOwnConnection) {
  TempDir dir;
  {
    db::Connection conn = open_store(dir);
    add_decision(conn, "m1", "0.5", "sonnet", "2025-03-05 12:00:00");
  }
  auto result = cmd::importance_monthly_report(dir.path(), "2025-03");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["total"], 1);
  EXPECT_EQ((*result)["entries"][0]["meeting_id"], "m1");
}

TEST(ImportanceReport, CommandErrorsNameTheFailingStep) {
  TempDir dir;
  auto unresolved = cmd::importance_monthly_report(std::unexpected(std::string("no home directory")), "2025-03");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "Failed to resolve app data dir: no home directory");

  std::filesystem::path missing = dir.path() / "say \"hi\"" / "gone";
  auto unopened = cmd::importance_monthly_report(missing, "2025-03");
  ASSERT_FALSE(unopened);
  std::string quoted = "\"" + dir.path().string() + "/say \\\"hi\\\"/gone/quil.db\"";
  EXPECT_EQ(unopened.error().text(), "Failed to open DB at " + quoted + ": unable to open database file");

  // A folder without a store: the file is created bare, so the table is missing.
  auto empty = cmd::importance_monthly_report(dir.path(), "2025-03");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "monthly_report failed: no such table: meeting_importance_history");
}

TEST(ImportanceReport, TitleFilterDropsDateAndNumberWords) {
  struct Case {
    std::string title;
    std::vector<std::string_view> kept;
  } cases[] = {
      {"定例 mtg-3 第2回 2025/04/01 12-30 ---", {"定例", "mtg-3", "第2回"}},
      {"２０２５\xE3\x80\x80" "営業会議\t42", {"２０２５", "営業会議"}},
      {"  2025/04/01  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_title(c.title), c.kept) << c.title;
}

}  // namespace
}  // namespace quil::meetings
