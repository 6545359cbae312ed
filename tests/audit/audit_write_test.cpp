#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit/audit.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::audit {
namespace {

using quil::testing::exec;
using quil::testing::scalar;

TEST(AuditAction, TextFormsRoundTripAndUnknownTextsFail) {
  for (int i = 0; i <= static_cast<int>(AuditAction::Other); ++i) {
    auto action = static_cast<AuditAction>(i);
    EXPECT_EQ(audit_action_from_str(to_text(action)), action);
  }
  EXPECT_EQ(to_json_name(AuditAction::CalendarContextSkipped), "CalendarContextSkipped");
  EXPECT_EQ(to_text(AuditAction::SettingsChanged), "settings_changed");
  for (const char* bad : {"SettingsChanged", "Login", "", "login "}) {
    auto parsed = audit_action_from_str(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), std::string("unknown audit action: ") + bad);
  }
}

TEST(AuditLog, AppendsOneStampedRecord) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(create_audit_table(*conn));
  ASSERT_TRUE(log_audit(*conn, "", AuditAction::SettingsChanged, "settings", "language",
                        R"({"key":"language","value":"ja"})"));
  ASSERT_TRUE(log_audit(*conn, "u1", AuditAction::MeetingDeleted, "meeting", "m1", std::nullopt));
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM audit_log"), "2");
  EXPECT_EQ(scalar(*conn, "SELECT action || '|' || resource_type || '|' || resource_id || '|' || "
                          "COALESCE(details, '<null>') || '|' || COALESCE(ip_address, '<null>') "
                          "FROM audit_log WHERE id = 2"),
            "meeting_deleted|meeting|m1|<null>|<null>");
  std::string stamp = scalar(*conn, "SELECT timestamp FROM audit_log WHERE id = 1");
  EXPECT_TRUE(util::parse_rfc3339(stamp)) << stamp;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
}

// A fuzzing run grew the table to 75 MB through values of megabytes: each
// value keeps at most its cap, in characters, ending in "…".
TEST(AuditLog, EachValueIsCappedAtItsLimit) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(create_audit_table(*conn));
  auto repeated = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string huge = repeated("議", 1'000'000);
  ASSERT_TRUE(log_audit_event(*conn, {.timestamp = "2025-01-01T00:00:00+00:00", .user_id = huge, .resource_type = huge,
                                      .resource_id = huge, .details = huge, .ip_address = huge,
                                      .action = AuditAction::Other}));
  ASSERT_TRUE(log_audit(*conn, repeated("u", kMaxAuditIdChars), AuditAction::Other, "meeting",
                        repeated("m", kMaxAuditIdChars), repeated("d", kMaxAuditDetailsChars)));
  const std::string id_cut = repeated("議", kMaxAuditIdChars - 1) + "…";
  for (const char* col : {"user_id", "resource_type", "resource_id", "ip_address"}) {
    EXPECT_EQ(scalar(*conn, fmt::format("SELECT {} FROM audit_log WHERE id = 1", col)), id_cut) << col;
  }
  EXPECT_EQ(scalar(*conn, "SELECT details FROM audit_log WHERE id = 1"), repeated("議", kMaxAuditDetailsChars - 1) + "…");
  EXPECT_EQ(scalar(*conn, "SELECT user_id || '|' || resource_id || '|' || details FROM audit_log WHERE id = 2"),
            repeated("u", kMaxAuditIdChars) + "|" + repeated("m", kMaxAuditIdChars) + "|" +
                repeated("d", kMaxAuditDetailsChars))
      << "values at the cap are kept whole";
}

TEST(AuditLog, CreationAddsDetailsToOldTablesAndIsRepeatable) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  ASSERT_TRUE(conn);
  exec(*conn, "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
              "user_id TEXT NOT NULL, action TEXT NOT NULL, resource_type TEXT NOT NULL, resource_id TEXT NOT NULL, "
              "ip_address TEXT)");
  ASSERT_TRUE(create_audit_table(*conn));
  ASSERT_TRUE(create_audit_table(*conn));
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM pragma_table_info('audit_log') WHERE name = 'details'"), "1");
}

TEST(AuditLog, FailedAppendNamesTheCause) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store_without(dir.path(), {"audit_log"});
  ASSERT_TRUE(conn);
  auto result = log_audit(*conn, "", AuditAction::Login, "auth", "session", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to insert audit event: no such table: audit_log");
}

}  // namespace
}  // namespace quil::audit
