#include "security/policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::security {
namespace {

using nlohmann::json;

// A policy with every field away from its default.
SecurityPolicy custom_policy() {
  return SecurityPolicy{
      .max_session_duration_min = 4294967295u,
      .require_encryption = false,
      .allow_cloud_asr = false,
      .allow_data_export = true,
      .allow_sharing = false,
      .audio_retention_days = -1,
      .require_screen_lock = false,
      .allowed_meeting_apps = {"Zoom", "会議アプリ"},
  };
}

constexpr const char* kCustomJson =
    R"({"max_session_duration_min":4294967295,"require_encryption":false,"allow_cloud_asr":false,)"
    R"("allow_data_export":true,"allow_sharing":false,"audio_retention_days":-1,"require_screen_lock":false,)"
    R"("allowed_meeting_apps":["Zoom","会議アプリ"]})";

constexpr const char* kDefaultJson =
    R"({"max_session_duration_min":0,"require_encryption":true,"allow_cloud_asr":true,)"
    R"("allow_data_export":true,"allow_sharing":true,"audio_retention_days":30,"require_screen_lock":true,)"
    R"("allowed_meeting_apps":[]})";

// ---- decoding ----

TEST(PolicyDecoding, ObjectInAnyOrderWithUnknownKeysAndArrayInFieldOrderDecodeAlike) {
  json object = json::parse(R"({"allowed_meeting_apps":["Zoom","会議アプリ"],"require_screen_lock":false,
      "audio_retention_days":-1,"unknown":{"deep":[null]},"allow_sharing":false,"allow_data_export":true,
      "allow_cloud_asr":false,"Require_Encryption":"ignored","require_encryption":false,
      "max_session_duration_min":4294967295})");
  json array = json::parse(R"([4294967295,false,false,true,false,-1,false,["Zoom","会議アプリ"]])");
  for (const json& input : {object, array}) {
    auto decoded = security_policy_from_json(input);
    ASSERT_TRUE(decoded) << input.dump() << ": " << decoded.error();
    EXPECT_EQ(*decoded, custom_policy());
  }
}

TEST(PolicyDecoding, JsonFormKeepsFieldOrderAndDecodesBack) {
  EXPECT_EQ(compact_json(to_json(custom_policy())), kCustomJson);
  EXPECT_EQ(compact_json(to_json(SecurityPolicy{})), kDefaultJson);
  EXPECT_EQ(security_policy_from_json(json::parse(kCustomJson)), custom_policy());
}

// The defaults with one key replaced by raw JSON text, or removed (nullopt).
std::string with_value(const std::string& key, std::optional<std::string> value) {
  json policy = json::parse(kDefaultJson);
  if (value) {
    policy[key] = json::parse(*value);
  } else {
    policy.erase(key);
  }
  return policy.dump();
}

TEST(PolicyDecoding, BoundaryValuesDecode) {
  struct Case {
    std::string key, value;
  } cases[] = {
      {"max_session_duration_min", "0"},
      {"max_session_duration_min", "4294967295"},
      {"audio_retention_days", "-1"},
      {"audio_retention_days", "-2147483648"},
      {"audio_retention_days", "2147483647"},
      {"allowed_meeting_apps", "[]"},
  };
  for (const auto& c : cases) {
    auto decoded = security_policy_from_json(json::parse(with_value(c.key, c.value)));
    ASSERT_TRUE(decoded) << c.key << "=" << c.value << ": " << decoded.error();
    EXPECT_EQ(compact_json(to_json(*decoded)[c.key]), c.value) << c.key;
  }
}

TEST(PolicyDecoding, MisfitsFailWithTheirExactText) {
  const std::string u32 = "field `max_session_duration_min` expects an unsigned 32-bit integer";
  const std::string i32 = "field `audio_retention_days` expects a signed 32-bit integer";
  const std::string apps = "invalid type: field `allowed_meeting_apps` expects an array of strings, found ";
  const std::string flag = "invalid type: field `require_encryption` expects a boolean, found ";
  const std::string out_of_range = "invalid value: " + u32 + ", found an integer out of range";
  struct Case {
    std::string input, error;
  } cases[] = {
      {"{}", "missing field `max_session_duration_min`"},
      {with_value("require_screen_lock", std::nullopt), "missing field `require_screen_lock`"},
      {with_value("max_session_duration_min", "-1"), out_of_range},
      {with_value("max_session_duration_min", "4294967296"), out_of_range},
      {with_value("max_session_duration_min", "\"30\""), "invalid type: " + u32 + ", found a string"},
      {with_value("audio_retention_days", "30.5"), "invalid type: " + i32 + ", found a number with a fraction or exponent"},
      {with_value("audio_retention_days", "30.0"), "invalid type: " + i32 + ", found a number with a fraction or exponent"},
      {with_value("audio_retention_days", "2147483648"), "invalid value: " + i32 + ", found an integer out of range"},
      {with_value("audio_retention_days", "-2147483649"), "invalid value: " + i32 + ", found an integer out of range"},
      {with_value("allowed_meeting_apps", "null"), apps + "null"},
      {with_value("allowed_meeting_apps", "\"Zoom\""), apps + "a string"},
      {with_value("allowed_meeting_apps", R"(["Zoom",1])"), apps + "an array holding an integer at index 1"},
      {with_value("require_encryption", "\"true\""), flag + "a string"},
      {with_value("require_encryption", "1"), flag + "an integer"},
      {with_value("require_encryption", "null"), flag + "null"},
      {"\"policy\"", "invalid type: expected struct SecurityPolicy, found a string"},
      {"null", "invalid type: expected struct SecurityPolicy, found null"},
      {"30", "invalid type: expected struct SecurityPolicy, found an integer"},
      {R"([0,true,true,true,true,30,true])", "invalid length 7, expected struct SecurityPolicy with 8 elements"},
      {R"([0,true,true,true,true,30,true,[],1])", "invalid length 9, expected struct SecurityPolicy with 8 elements"},
      {R"([-1,true,true,true,true,30,true,[]])", out_of_range},
      {R"([0,true,true,true,true,30,true,null])", apps + "null"},
  };
  for (const auto& c : cases) {
    auto decoded = security_policy_from_json(json::parse(c.input));
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.error(), c.error) << c.input;
  }
}

// ---- the store ----

class PolicyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto held = db_.lock();
    ASSERT_TRUE(audit::create_audit_table(**held));
    ASSERT_TRUE(create_security_policies_table(**held));
  }

  void exec(std::string_view sql) { quil::testing::exec(**db_.lock(), sql); }
  std::string scalar(std::string_view sql) { return quil::testing::scalar(**db_.lock(), sql); }
  std::string audit_rows() {
    auto rows = quil::testing::column(**db_.lock(),
                                      "SELECT user_id || '|' || action || '|' || resource_type || '|' || "
                                      "resource_id || '|' || COALESCE(details, '<null>') FROM audit_log ORDER BY id");
    std::string out;
    for (const auto& row : rows) out += row + "\n";
    return out;
  }
  void set_retention_preference(std::string_view value_json) {
    auto held = db_.lock();
    auto done = (*held)->execute("INSERT OR REPLACE INTO preferences (key, value) VALUES ('audio_retention_days', ?1)",
                                 value_json);
    ASSERT_TRUE(done) << done.error().message();
  }
  void store_policy(const SecurityPolicy& policy) {
    auto held = db_.lock();
    ASSERT_TRUE(save_policy(**held, policy));
  }
  ComplianceReport report(bool encryption_enabled = true) {
    auto built = check_compliance_status(db_, encryption_enabled);
    EXPECT_TRUE(built) << built.error();
    return built.value_or(ComplianceReport{});
  }

  quil::testing::TempDir dir_;
  db::DbState db_{quil::testing::open_store(dir_.path())};
};

TEST_F(PolicyStore, FreshStoreAnswersTheDefaultsAndSeedsRowOne) {
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM security_policies"), "0");
  auto answer = cmd::get_security_policy(db_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact_json(*answer), kDefaultJson);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM security_policies"), "1");
  EXPECT_EQ(audit_rows(), "");  // reading is not audited
}

TEST_F(PolicyStore, TableCreationIsRepeatableAndHoldsOnlyRowOne) {
  auto held = db_.lock();
  ASSERT_TRUE(create_security_policies_table(**held));
  EXPECT_EQ(quil::testing::table_columns(**held, "security_policies"),
            (std::vector<std::string>{"id", "max_session_duration_min", "require_encryption", "allow_cloud_asr",
                                      "allow_data_export", "allow_sharing", "audio_retention_days",
                                      "require_screen_lock", "allowed_meeting_apps", "updated_at"}));
  EXPECT_NE(quil::testing::exec_error(**held, "INSERT INTO security_policies (id) VALUES (2)"), "");
}

TEST_F(PolicyStore, TableCreationFailureNamesTheTable) {
  auto readonly = db::Connection::open((dir_.path() / "quil.db").string(), db::Connection::kReadOnlyFlags);
  ASSERT_TRUE(readonly);
  exec("DROP TABLE security_policies");
  auto created = create_security_policies_table(*readonly);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "failed to create security_policies table: attempt to write a readonly database");
}

TEST_F(PolicyStore, UpdatingTwiceKeepsOneRowAnswersTheSecondPolicyAndAuditsEach) {
  SecurityPolicy first;
  first.allowed_meeting_apps = {"Zoom"};
  ASSERT_EQ(update_security_policy(db_, first), first);
  auto answer = cmd::update_security_policy(db_, custom_policy());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact_json(*answer), kCustomJson);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM security_policies"), "1");
  EXPECT_EQ(scalar("SELECT require_encryption || ',' || allow_data_export || ',' || max_session_duration_min || ',' || "
                   "allowed_meeting_apps FROM security_policies WHERE id = 1"),
            "0,1,4294967295,[\"Zoom\",\"会議アプリ\"]");
  EXPECT_EQ(scalar("SELECT updated_at IS NOT NULL FROM security_policies"), "1");
  EXPECT_EQ(audit_rows(),
            "admin|settings_changed|security_policy|enterprise|<null>\n"
            "admin|settings_changed|security_policy|enterprise|<null>\n");
  EXPECT_EQ(get_security_policy(db_), custom_policy());
}

TEST_F(PolicyStore, FailedAuditFailsTheUpdateButTheNewPolicyStaysStored) {
  exec("DROP TABLE audit_log");
  auto answer = cmd::update_security_policy(db_, custom_policy());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "failed to insert audit event: no such table: audit_log");
  EXPECT_EQ(get_security_policy(db_), custom_policy());
}

// What the command layer does with a page's arguments: decode, then run.
CommandResult call_update(db::DbState& state, std::string_view args_json) {
  json args = json::parse(args_json);
  auto policy = security_policy_from_json(args["policy"]);
  if (!policy) return std::unexpected(policy.error());
  return cmd::update_security_policy(state, *policy);
}

TEST_F(PolicyStore, UndecodablePolicyIsRejectedBeforeAnythingIsWritten) {
  store_policy(custom_policy());
  std::string before = quil::testing::dump(**db_.lock());
  json missing = json::parse(kDefaultJson);
  missing.erase("allow_sharing");
  json negative = json::parse(kDefaultJson);
  negative["max_session_duration_min"] = -1;
  for (const json& policy : {missing, negative}) {
    auto answer = call_update(db_, json{{"policy", policy}}.dump());
    EXPECT_FALSE(answer) << policy.dump();
  }
  EXPECT_EQ(quil::testing::dump(**db_.lock()), before);
  EXPECT_EQ(audit_rows(), "");
}

TEST_F(PolicyStore, AppListThatIsNoJsonArrayOfStringsReadsAsEmpty) {
  struct Case {
    std::string stored;
    std::vector<std::string> apps;
  } cases[] = {
      {"zoom", {}},
      {R"(["zoom",1])", {}},
      {R"({"app":"zoom"})", {}},
      {R"("zoom")", {}},
      {"", {}},
      {R"(["zoom","Microsoft Teams"])", {"zoom", "Microsoft Teams"}},
  };
  store_policy(SecurityPolicy{});
  for (const auto& c : cases) {
    auto held = db_.lock();
    ASSERT_TRUE((*held)->execute("UPDATE security_policies SET allowed_meeting_apps = ?1", c.stored));
    auto policy = load_policy(**held);
    ASSERT_TRUE(policy) << c.stored << ": " << policy.error();
    EXPECT_EQ(policy->allowed_meeting_apps, c.apps) << c.stored;
  }
}

TEST_F(PolicyStore, ColumnThatDoesNotFitItsFieldFailsTheLoad) {
  struct Case {
    std::string assignment, error;
  } cases[] = {
      {"max_session_duration_min = -1", "Integer -1 out of range at index: 0, name: max_session_duration_min"},
      {"max_session_duration_min = 4294967296",
       "Integer 4294967296 out of range at index: 0, name: max_session_duration_min"},
      {"require_encryption = 2147483648", "Integer 2147483648 out of range at index: 1, name: require_encryption"},
      {"audio_retention_days = -2147483649",
       "Integer -2147483649 out of range at index: 5, name: audio_retention_days"},
      {"audio_retention_days = 'forever'", "Invalid column type Text at index: 5, name: audio_retention_days"},
      {"allow_sharing = 1.5", "Invalid column type Real at index: 4, name: allow_sharing"},
      {"allowed_meeting_apps = x'5b5d'", "Invalid column type Blob at index: 7, name: allowed_meeting_apps"},
  };
  for (const auto& c : cases) {
    store_policy(SecurityPolicy{});
    exec("UPDATE security_policies SET " + c.assignment);
    for (const auto& result : {cmd::get_security_policy(db_), cmd::check_compliance_status(db_, true)}) {
      ASSERT_FALSE(result) << c.assignment;
      EXPECT_EQ(result.error().text(), "failed to load security policy: " + c.error);
    }
  }
}

TEST_F(PolicyStore, AnyNonZeroFlagReadsAsTrue) {
  exec("INSERT INTO security_policies (id, require_encryption, allow_cloud_asr, allow_sharing) VALUES (1, -1, 2, 0)");
  auto policy = get_security_policy(db_);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_TRUE(policy->require_encryption);
  EXPECT_TRUE(policy->allow_cloud_asr);
  EXPECT_FALSE(policy->allow_sharing);
}

TEST_F(PolicyStore, StoreFailuresNameTheStep) {
  exec("DROP TABLE security_policies");
  auto read = get_security_policy(db_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "failed to seed security policy: no such table: security_policies");
  auto saved = save_policy(**db_.lock(), SecurityPolicy{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "failed to save security policy: no such table: security_policies");
  EXPECT_EQ(audit_rows(), "");
  auto updated = update_security_policy(db_, SecurityPolicy{});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text(), "failed to save security policy: no such table: security_policies");
  EXPECT_EQ(audit_rows(), "");  // nothing stored, nothing audited
}

TEST_F(PolicyStore, AppNameThatIsNotUtf8IsRefusedAndNothingIsStored) {
  SecurityPolicy policy;
  policy.allowed_meeting_apps = {"Zoom", "Te\xffms"};
  auto answer = cmd::update_security_policy(db_, policy);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "failed to serialise allowed_meeting_apps: entry 1 is not UTF-8 text");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM security_policies"), "0");
  EXPECT_EQ(audit_rows(), "");
}

TEST_F(PolicyStore, BrokenLockAnswersTheLockText) {
  quil::testing::break_lock(db_);
  std::function<CommandResult()> commands[] = {
      [&] { return cmd::get_security_policy(db_); },
      [&] { return cmd::update_security_policy(db_, custom_policy()); },
      [&] { return cmd::check_compliance_status(db_, true); },
  };
  for (auto& command : commands) {
    auto answer = command();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "poisoned lock: another task failed inside");
  }
}

// ---- compliance ----

TEST_F(PolicyStore, ReportJsonFormOnAFreshStore) {
  auto answer = cmd::check_compliance_status(db_, false);
  ASSERT_TRUE(answer) << answer.error();
  auto scan = (*answer)["last_security_scan"].get<std::string>();
  EXPECT_TRUE(util::parse_rfc3339(scan)) << scan;
  EXPECT_TRUE(scan.ends_with("+00:00")) << scan;
  std::string expected =
      R"({"encryption_enabled":false,"audit_logging_enabled":false,"data_retention_compliant":true,)"
      R"x("cloud_processing_status":"enabled — ElevenLabs Scribe (US servers)","last_security_scan":")x" +
      scan + "\"}";
  EXPECT_EQ(compact_json(*answer), expected);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM security_policies WHERE id = 1"), "1");
}

TEST_F(PolicyStore, RetentionComplianceComparesTheUsersSettingWithThePolicy) {
  struct Case {
    int32_t policy_days;
    std::optional<std::string> preference;  // stored JSON text; nullopt: no row
    bool compliant;
  } cases[] = {
      {30, "30", true},
      {30, "7", true},
      {30, "45", false},
      {30, "-1", false},
      {30, std::nullopt, true},  // the user's default, 30 days
      {-1, "45", true},
      {-1, "-1", true},
      {-1, std::nullopt, true},
      {0, std::nullopt, false},
      {0, "0", false},
      // The user's real setting, not the policy's own figure, when none is stored.
      {14, std::nullopt, false},
      {90, std::nullopt, true},
      // A row of the wrong kind is not the user's setting: the default applies.
      {30, "\"abc\"", true},
      {14, "\"abc\"", false},
      {30, "30.5", true},
      {90, "36500", false},
      // A retention no write accepts is not the user's setting either: the
      // clean-up, and so the report, use the default 30 days.
      {30, "0", true},
      {14, "0", false},
      {90, "2147483648", true},
  };
  for (const auto& c : cases) {
    SecurityPolicy policy;
    policy.audio_retention_days = c.policy_days;
    store_policy(policy);
    exec("DELETE FROM preferences WHERE key = 'audio_retention_days'");
    if (c.preference) set_retention_preference(*c.preference);
    EXPECT_EQ(report().data_retention_compliant, c.compliant)
        << "policy " << c.policy_days << ", preference " << c.preference.value_or("<none>");
  }
}

TEST_F(PolicyStore, AuditLoggingCountsOnlyWithRecordsInTheLog) {
  EXPECT_FALSE(report().audit_logging_enabled);
  ASSERT_TRUE(update_security_policy(db_, SecurityPolicy{}));
  EXPECT_TRUE(report().audit_logging_enabled);
  exec("DROP TABLE audit_log");
  EXPECT_FALSE(report().audit_logging_enabled);
}

TEST_F(PolicyStore, CloudStatusFollowsThePolicyFlag) {
  SecurityPolicy policy;
  policy.allow_cloud_asr = false;
  store_policy(policy);
  EXPECT_EQ(report().cloud_processing_status, "disabled — on-device ASR only (enterprise policy)");
  policy.allow_cloud_asr = true;
  store_policy(policy);
  EXPECT_EQ(report().cloud_processing_status, "enabled — ElevenLabs Scribe (US servers)");
}

TEST_F(PolicyStore, EncryptionIsReportedOnOnlyWhenFieldEncryptionIsActuallyOn) {
  exec("INSERT INTO preferences (key, value) VALUES ('encryption_enabled', 'true')");
  for (bool required : {true, false}) {
    SecurityPolicy policy;
    policy.require_encryption = required;
    store_policy(policy);
    EXPECT_FALSE(report(false).encryption_enabled) << "required " << required;
    EXPECT_TRUE(report(true).encryption_enabled) << "required " << required;
  }
}

}  // namespace
}  // namespace quil::security
