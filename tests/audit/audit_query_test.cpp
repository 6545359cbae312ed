#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "audit/audit.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::audit {
namespace {

using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

db::Connection open_store(const TempDir& dir) {
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  if (!conn) throw std::runtime_error("init_db failed: " + conn.error().message());
  if (auto created = create_audit_table(*conn); !created) throw std::runtime_error(created.error());
  return std::move(*conn);
}

void append(db::Connection& conn, std::string timestamp, std::string user_id, AuditAction action,
            std::optional<std::string> details = std::nullopt, std::string resource_id = "r") {
  AuditEvent event{.timestamp = std::move(timestamp),
                   .user_id = std::move(user_id),
                   .resource_type = "settings",
                   .resource_id = std::move(resource_id),
                   .details = std::move(details),
                   .ip_address = std::nullopt,
                   .action = action};
  auto done = log_audit_event(conn, event);
  if (!done) throw std::runtime_error(done.error());
}

// n records with increasing ids and times, all by user "u".
void append_many(db::Connection& conn, int n) {
  exec(conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO audit_log (timestamp, user_id, action, resource_type, resource_id) "
                         "SELECT printf('2025-01-01T00:00:00.%06d+00:00', i), 'u', 'login', 'auth', 'session' FROM n",
                         n));
}

std::vector<int64_t> ids_of(const std::vector<AuditEntry>& entries) {
  std::vector<int64_t> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

std::vector<int64_t> range_down(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t id = from; id >= to; --id) ids.push_back(id);
  return ids;
}

void break_lock(db::DbState& state) {
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
}

// Six records around a day boundary, by three users, with two policy updates.
class AuditQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    append(conn_, "2025-02-28T23:59:59+00:00", "", AuditAction::SettingsChanged);
    append(conn_, "2025-03-01T00:00:00+00:00", "u1", AuditAction::Login);
    append(conn_, "2025-03-01T09:00:00.5+00:00", "", AuditAction::SettingsChanged);
    append(conn_, "2025-03-01T23:59:59+00:00", "u2", AuditAction::MeetingDeleted);
    append(conn_, "2025-03-02T00:00:00+00:00", "u1", AuditAction::Logout);
    append(conn_, "2025-03-02T10:00:00+00:00", "admin", AuditAction::SettingsChanged);
  }
  TempDir dir_;
  db::Connection conn_ = open_store(dir_);
};

struct FilterCase {
  const char* name;
  AuditFilters filters;
  std::vector<int64_t> ids;
};

TEST_F(AuditQuery, FiltersSelectTheMatchingRecordsNewestFirst) {
  const std::vector<FilterCase> cases = {
      {"none", {}, {6, 5, 4, 3, 2, 1}},
      {"user", {.user_id = "u1"}, {5, 2}},
      {"empty user matches records without a user", {.user_id = ""}, {3, 1}},
      {"stored action name", {.action = "settings_changed"}, {6, 3, 1}},
      {"JSON action name matches nothing", {.action = "SettingsChanged"}, {}},
      {"bare date from includes the whole day", {.date_from = "2025-03-01"}, {6, 5, 4, 3, 2}},
      {"bare date to excludes that day", {.date_to = "2025-03-01"}, {1}},
      {"inclusive bounds", {.date_from = "2025-03-01T00:00:00+00:00", .date_to = "2025-03-01T23:59:59+00:00"},
       {4, 3, 2}},
      {"all conditions joined", {.user_id = "", .action = "settings_changed", .date_from = "2025-03-01"}, {3}},
      {"limit", {.limit = 2}, {6, 5}},
      {"limit zero", {.limit = 0}, {}},
      {"negative limit gives every match", {.limit = -1}, {6, 5, 4, 3, 2, 1}},
      {"offset skips the newest", {.offset = 2}, {4, 3, 2, 1}},
      {"limit and offset", {.limit = 2, .offset = 1}, {5, 4}},
      {"filter and paging", {.action = "settings_changed", .limit = 1, .offset = 1}, {3}},
      {"values are bound, never SQL", {.user_id = "' OR '1'='1"}, {}},
      {"action text is not a pattern", {.action = "%"}, {}},
  };
  for (const auto& c : cases) {
    auto entries = get_audit_log(conn_, c.filters);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error();
    EXPECT_EQ(ids_of(*entries), c.ids) << c.name;
  }
}

TEST_F(AuditQuery, EntryCarriesEveryColumnAndUnknownActionsReadAsOther) {
  exec(conn_, "INSERT INTO audit_log (timestamp, user_id, action, resource_type, resource_id, details, ip_address) "
              "VALUES ('2025-03-03T00:00:00+00:00', 'u3', 'renamed_since', 'meeting', 'm1', '{\"k\":1}', "
              "'127.0.0.1')");
  auto entries = get_audit_log(conn_, {.limit = 2});
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(compact_json(to_json((*entries)[0])),
            R"({"id":7,"timestamp":"2025-03-03T00:00:00+00:00","user_id":"u3","action":"Other",)"
            R"("resource_type":"meeting","resource_id":"m1","details":"{\"k\":1}","ip_address":"127.0.0.1"})");
  EXPECT_EQ(compact_json(to_json((*entries)[1])),
            R"({"id":6,"timestamp":"2025-03-02T10:00:00+00:00","user_id":"admin","action":"SettingsChanged",)"
            R"("resource_type":"settings","resource_id":"r","details":null,"ip_address":null})");
  auto csv = export_audit_log(conn_, {.limit = 1}, ExportFormat::Csv);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_NE(csv->find("\n7,2025-03-03T00:00:00+00:00,u3,other,meeting,m1,"), std::string::npos) << *csv;
}

TEST(AuditQueryLimits, ListingDefaultsToTheHundredNewestAndExportToAHundredThousand) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  append_many(conn, 100'001);

  auto newest = get_audit_log(conn, {});
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(ids_of(*newest), range_down(100'001, 99'902));
  auto after_offset = get_audit_log(conn, {.offset = 10});
  ASSERT_TRUE(after_offset) << after_offset.error();
  EXPECT_EQ(ids_of(*after_offset), range_down(99'991, 99'892));

  auto csv = export_audit_log(conn, {}, ExportFormat::Csv);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 100'001);  // header + the cap
  EXPECT_NE(csv->find("\n2,2025-01-01T00:00:00.000002+00:00,"), std::string::npos);
  EXPECT_EQ(csv->find("\n1,2025-01-01T00:00:00.000001+00:00,"), std::string::npos);
  auto limited = export_audit_log(conn, {.limit = 3}, ExportFormat::Csv);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(std::count(limited->begin(), limited->end(), '\n'), 4);
}

TEST(AuditExport, EmptyLogIsTheHeaderAloneOrAnEmptyArray) {
  TempDir dir;
  db::DbState state(open_store(dir));
  auto listed = cmd::cmd_get_audit_log(state, {});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(compact_json(*listed), "[]");
  auto csv = cmd::cmd_export_audit_log(state, "csv", {});
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(*csv, "id,timestamp,user_id,action,resource_type,resource_id,details,ip_address\n");
  auto json = cmd::cmd_export_audit_log(state, "json", {});
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, "[]");
}

TEST(AuditExport, JsonIsThePrettyArrayOfEntries) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  append(conn, "2025-03-01T09:15:02.123456+00:00", "", AuditAction::SettingsChanged,
         R"({"key":"language","value":"ja"})", "language");
  append(conn, "2025-03-01T09:16:00+00:00", "u1", AuditAction::Login);
  auto json = export_audit_log(conn, {}, ExportFormat::Json);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, R"([
  {
    "id": 2,
    "timestamp": "2025-03-01T09:16:00+00:00",
    "user_id": "u1",
    "action": "Login",
    "resource_type": "settings",
    "resource_id": "r",
    "details": null,
    "ip_address": null
  },
  {
    "id": 1,
    "timestamp": "2025-03-01T09:15:02.123456+00:00",
    "user_id": "",
    "action": "SettingsChanged",
    "resource_type": "settings",
    "resource_id": "language",
    "details": "{\"key\":\"language\",\"value\":\"ja\"}",
    "ip_address": null
  }
])");
}

TEST(AuditExport, CsvEscapesTextsAndLeavesAbsentValuesEmpty) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  append(conn, "2025-03-01T00:00:01+00:00", "", AuditAction::MeetingShared, R"({"method":"email","to":"a,b"})");
  append(conn, "2025-03-01T00:00:02+00:00", "", AuditAction::MeetingDeleted, std::nullopt, "line1\nline2");
  append(conn, "2025-03-01T00:00:03+00:00", "=cmd|' /C calc'!A0", AuditAction::Other, "-2+3", "日本語");
  auto csv = export_audit_log(conn, {}, ExportFormat::Csv);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(*csv,
            "id,timestamp,user_id,action,resource_type,resource_id,details,ip_address\n"
            "3,2025-03-01T00:00:03+00:00,\"'=cmd|' /C calc'!A0\",other,settings,日本語,\"'-2+3\",\n"
            "2,2025-03-01T00:00:02+00:00,,meeting_deleted,settings,\"line1\nline2\",,\n"
            "1,2025-03-01T00:00:01+00:00,,meeting_shared,settings,r,\"{\"\"method\"\":\"\"email\"\",\"\"to\"\":"
            "\"\"a,b\"\"}\",\n");
}

TEST(CsvEscape, QuotesWhatWouldBreakAFieldAndNeutralisesFormulas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"日本語のメモ", "日本語のメモ"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"cr\ronly", "\"cr\ronly\""},
      {"=SUM(A1:A2)", "\"'=SUM(A1:A2)\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@import", "\"'@import\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"a=b+c-d@e", "a=b+c-d@e"},
      {" =1", " =1"},
      {"\t=1+1", "\"'\t=1+1\""},
      {"\r=1+1", "\"'\r=1+1\""},
      {"\r\n@SUM(A1)", "\"'\r\n@SUM(A1)\""},
      {"a\tb", "a\tb"},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(csv_escape(text), field) << text;
}

TEST(AuditExport, FormatIsCaseInsensitiveAndOthersAreRefusedByName) {
  TempDir dir;
  db::DbState state(open_store(dir));
  for (const char* format : {"JSON", "Json", "CSV", "Csv"}) {
    EXPECT_TRUE(cmd::cmd_export_audit_log(state, format, {})) << format;
  }
  for (auto [format, error] : std::vector<std::pair<const char*, const char*>>{
           {"xml", "unsupported export format: xml (use 'csv' or 'json')"},
           {"XLSX", "unsupported export format: xlsx (use 'csv' or 'json')"},
           {"", "unsupported export format:  (use 'csv' or 'json')"},
           {" csv", "unsupported export format:  csv (use 'csv' or 'json')"}}) {
    auto result = cmd::cmd_export_audit_log(state, format, {});
    ASSERT_FALSE(result) << format;
    EXPECT_EQ(result.error().text(), error);
  }
}

TEST(AuditExport, CommandUsesTheTextFiltersAndIgnoresPaging) {
  TempDir dir;
  db::DbState state(open_store(dir));
  {
    auto conn = state.lock();
    append(**conn, "2025-03-01T00:00:01+00:00", "u1", AuditAction::Login);
    append(**conn, "2025-03-01T00:00:02+00:00", "u2", AuditAction::Login);
    append(**conn, "2025-03-01T00:00:03+00:00", "u1", AuditAction::Logout);
  }
  auto csv = cmd::cmd_export_audit_log(state, "csv", {.user_id = "u1", .limit = 1, .offset = 1});
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(csv->get<std::string>(),
            "id,timestamp,user_id,action,resource_type,resource_id,details,ip_address\n"
            "3,2025-03-01T00:00:03+00:00,u1,logout,settings,r,,\n"
            "1,2025-03-01T00:00:01+00:00,u1,login,settings,r,,\n");
  auto listed = cmd::cmd_get_audit_log(state, {.action = "login", .limit = 1});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], 2);
  EXPECT_EQ((*listed)[0]["action"], "Login");
}

TEST(AuditCommands, BrokenLockAnswersTheLockTextBeforeLookingAtArguments) {
  TempDir dir;
  db::DbState state(open_store(dir));
  break_lock(state);
  const std::string poisoned = "poisoned lock: another task failed inside";
  auto listed = cmd::cmd_get_audit_log(state, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), poisoned);
  for (const char* format : {"csv", "xml"}) {
    auto exported = cmd::cmd_export_audit_log(state, format, {});
    ASSERT_FALSE(exported) << format;
    EXPECT_EQ(exported.error().text(), poisoned);
  }
}

TEST(AuditQueryErrors, MissingTableFailsThePrepareAndBothExports) {
  TempDir dir;
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  ASSERT_TRUE(conn);
  auto listed = get_audit_log(*conn, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "audit query prepare failed: no such table: audit_log");
  for (auto format : {ExportFormat::Csv, ExportFormat::Json}) {
    auto exported = export_audit_log(*conn, {}, format);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "audit query prepare failed: no such table: audit_log");
  }
}

TEST_F(AuditQuery, OneUnreadableRowFailsTheWholeRead) {
  exec(conn_, "UPDATE audit_log SET details = X'00FF' WHERE id = 2");
  auto listed = get_audit_log(conn_, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "row error: Invalid column type Blob at index: 6, name: details");
  auto exported = export_audit_log(conn_, {}, ExportFormat::Json);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), listed.error());
  // Rows outside the filter are never read.
  EXPECT_TRUE(get_audit_log(conn_, {.limit = 3}));
}

TEST(AuditTable, OldTableGainsDetailsAndLaterRunsStaySilent) {
  TempDir dir;
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  ASSERT_TRUE(conn);
  exec(*conn, "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
              "user_id TEXT NOT NULL, action TEXT NOT NULL, resource_type TEXT NOT NULL, "
              "resource_id TEXT NOT NULL, ip_address TEXT)");
  exec(*conn, "INSERT INTO audit_log (timestamp, user_id, action, resource_type, resource_id) "
              "VALUES ('2024-01-01T00:00:00+00:00', '', 'login', 'auth', 'session')");
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  util::add_log_sink(sink);
  ASSERT_TRUE(create_audit_table(*conn));
  ASSERT_TRUE(create_audit_table(*conn));
  util::logger("quil::security::audit")->flush();
  util::remove_log_sink(sink);
  EXPECT_EQ(captured.str(), "");
  auto entries = get_audit_log(*conn, {});
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].details, std::nullopt);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM pragma_table_info('audit_log') WHERE name = 'details'"), "1");
}

}  // namespace
}  // namespace quil::audit
