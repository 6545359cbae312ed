#include <gtest/gtest.h>

#include "audit/audit.hpp"
#include "preferences/preferences.hpp"
#include "prefs_fixture.hpp"

namespace quil::preferences {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using testing::LogCapture;
using testing::PrefsStore;

constexpr const char* kAuditRows =
    "SELECT quote(user_id) || '|' || action || '|' || resource_type || '|' || resource_id || '|' || "
    "COALESCE(details, '<null>') FROM audit_log ORDER BY id";

// The shared connection as the pages reach it, with the audit table that
// start-up creates.
class PrefsCommands : public PrefsStore {
 protected:
  void SetUp() override {
    PrefsStore::SetUp();
    ASSERT_TRUE(audit::create_audit_table(conn_));
    state_ = std::make_unique<db::DbState>(std::move(conn_));
  }
  // Tests run on one thread; the lock is taken only to reach the connection.
  db::Connection& conn() { return state_->lock().value().get(); }
  std::unique_ptr<db::DbState> state_;
};

TEST_F(PrefsCommands, UpdateWritesAuditsAndAnswersTheReloadedRecord) {
  auto result = cmd::update_preference(*state_, "theme", R"("dark")");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["theme"], "dark");
  EXPECT_EQ(result->size(), 48u);
  EXPECT_EQ(result->begin().key(), "notify_recording_start");
  EXPECT_EQ((--result->end()).key(), "notes_output_language");
  EXPECT_EQ(column(conn(), kAuditRows),
            (std::vector<std::string>{R"(''|settings_changed|settings|theme|{"key":"theme","value":"dark"})"}));

  auto read = cmd::get_preferences(*state_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *result);
}

TEST_F(PrefsCommands, AuditRecordHoldsTheValueItselfOfEveryKind) {
  const std::pair<const char*, const char*> writes[] = {
      {"audio_retention_days", "90"},
      {"noise_cancellation", "false"},
      {"notes_output_language", "null"},
      {"notes_email_recipients", R"([ "a@b.co" ])"},
      {"calendar_sensitive_regex", R"("^(人事|1:1)\\b")"},
  };
  for (const auto& [key, value] : writes) ASSERT_TRUE(cmd::update_preference(*state_, key, value)) << key;
  EXPECT_EQ(column(conn(), "SELECT details FROM audit_log ORDER BY id"),
            (std::vector<std::string>{
                R"({"key":"audio_retention_days","value":90})",
                R"({"key":"noise_cancellation","value":false})",
                R"({"key":"notes_output_language","value":null})",
                R"({"key":"notes_email_recipients","value":["a@b.co"]})",
                R"({"key":"calendar_sensitive_regex","value":"^(人事|1:1)\\b"})",
            }));
}

TEST_F(PrefsCommands, AudioRetentionTakesOnlyMinusOneOrOneToAHundredYears) {
  struct Case {
    const char* value;
    bool accepted;
  } cases[] = {
      {"-2", false}, {"-1", true},   {"0", false},   {"1", true},     {"36500", true},
      {"36501", false}, {"1.5", false}, {R"("7")", false}, {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    exec(conn(), "DELETE FROM audit_log; INSERT OR REPLACE INTO preferences (key, value) VALUES "
                 "('audio_retention_days', '14')");
    auto result = cmd::update_preference(*state_, "audio_retention_days", c.value);
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ((*result)["audio_retention_days"].dump(), c.value);
      EXPECT_EQ(row(conn(), "audio_retention_days"), c.value);
      EXPECT_EQ(column(conn(), "SELECT details FROM audit_log"),
                std::vector<std::string>{fmt::format(R"({{"key":"audio_retention_days","value":{}}})", c.value)});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), fmt::format("invalid audio_retention_days value: {}. Allowed: -1 (keep forever) or "
                                            "1 to 36500",
                                            c.value));
      EXPECT_EQ(row(conn(), "audio_retention_days"), "14");  // the earlier value stands
      EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM audit_log"), "0");
    }
  }
}

TEST_F(PrefsCommands, RewritingTheSameValueRefreshesTheStampAndAuditsAgain) {
  ASSERT_TRUE(cmd::update_preference(*state_, "noise_cancellation", "false"));
  exec(conn(), "UPDATE preferences SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(cmd::update_preference(*state_, "noise_cancellation", "false"));
  EXPECT_NE(scalar(conn(), "SELECT updated_at FROM preferences WHERE key = 'noise_cancellation'"),
            "2000-01-01 00:00:00");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM audit_log WHERE resource_id = 'noise_cancellation'"), "2");
}

TEST_F(PrefsCommands, RefusedUpdateIsAnsweredUnchangedWithoutAuditRecord) {
  auto result = cmd::update_preference(*state_, "Theme", R"("dark")");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Unknown preference key: Theme");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM audit_log"), "0");
}

TEST_F(PrefsCommands, ConsentSetsSeenAndOnlyEverTurnsAutoRecordOn) {
  struct Case {
    const char* prior;  // stored auto_record_calendar, nullptr: none
    bool accept;
    bool auto_record_after;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"true", false, true}, {"false", true, true},
  };
  for (const auto& c : cases) {
    exec(conn(), "DELETE FROM preferences; DELETE FROM audit_log;");
    if (c.prior) exec(conn(), fmt::format("INSERT INTO preferences (key, value) VALUES ('auto_record_calendar', '{}')",
                                          c.prior));
    auto result = cmd::submit_autorecord_consent(*state_, c.accept);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["autorecord_consent_seen"], true);
    EXPECT_EQ((*result)["auto_record_calendar"], c.auto_record_after)
        << c.accept << " prior " << (c.prior ? c.prior : "-");
    std::string audited =
        fmt::format(R"(''|settings_changed|settings|autorecord_consent|{{"accept":{}}})", c.accept);
    EXPECT_EQ(column(conn(), kAuditRows), std::vector<std::string>{audited});
  }
}

TEST_F(PrefsCommands, FailedSecondConsentWriteKeepsTheFirst) {
  exec(conn(), "CREATE TRIGGER block_auto_record BEFORE INSERT ON preferences WHEN NEW.key = 'auto_record_calendar' "
               "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  auto result = cmd::submit_autorecord_consent(*state_, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to update preference auto_record_calendar: blocked");
  EXPECT_EQ(row(conn(), "autorecord_consent_seen"), "true");
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM audit_log"), "0");
}

TEST_F(PrefsCommands, FailedAuditWriteIsLoggedAndTheChangeStands) {
  exec(conn(), "DROP TABLE audit_log");
  LogCapture log;
  auto updated = cmd::update_preference(*state_, "locale", R"("en")");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["locale"], "en");
  auto consent = cmd::submit_autorecord_consent(*state_, false);
  ASSERT_TRUE(consent) << consent.error();
  EXPECT_EQ((*consent)["autorecord_consent_seen"], true);
  EXPECT_TRUE(log.contains("warning audit log failed for preference update: failed to insert audit event: no such table: "
                      "audit_log"))
      << log.text();
  EXPECT_TRUE(log.contains("warning audit log failed for autorecord consent: failed to insert audit event: no such "
                      "table: audit_log"))
      << log.text();
}

TEST_F(PrefsCommands, BrokenLockAnswersTheLockError) {
  testing::break_lock(*state_);
  const std::string expected = "Lock error: poisoned lock: another task failed inside";
  auto read = cmd::get_preferences(*state_);
  auto update = cmd::update_preference(*state_, "theme", R"("dark")");
  auto consent = cmd::submit_autorecord_consent(*state_, true);
  for (const auto* result : {&read, &update, &consent}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), expected);
  }
}

TEST_F(PrefsCommands, ReadFailureReachesThePage) {
  exec(conn(), "DROP TABLE preferences");
  auto read = cmd::get_preferences(*state_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Failed to prepare preferences query: no such table: preferences");
}

}  // namespace
}  // namespace quil::preferences
