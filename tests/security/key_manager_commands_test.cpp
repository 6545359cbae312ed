#include <gtest/gtest.h>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "key_manager_fixture.hpp"
#include "support/sql.hpp"

namespace quil::security::test {
namespace {

using quil::testing::scalar;

class KeyManagerCommandsTest : public KeyManagerTest {
 protected:
  void SetUp() override {
    KeyManagerTest::SetUp();
    auto conn = app::open_store(data_.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(audit::create_audit_table(*conn));
    db_ = std::make_unique<db::DbState>(std::move(*conn));
  }
  // A second connection, so rows can be read even when db_'s lock is broken.
  db::Connection reader() const { return std::move(*db::Connection::open((data_.path() / "quil.db").string())); }
  std::string audit_rows() const {
    auto conn = reader();
    return scalar(conn, "SELECT COUNT(*) FROM audit_log");
  }

  template <class Guard>
  static void break_guard(Guard& guard) {
    try {
      guard.with([](auto&) { throw std::runtime_error("crash inside a command"); });
    } catch (const std::runtime_error&) {
    }
  }

  quil::testing::TempDir data_;
  std::unique_ptr<db::DbState> db_;
  KeyManagerState state_{secret_store_, cache_};
};

TEST_F(KeyManagerCommandsTest, StatusFollowsSetAndSetIsAudited) {
  EXPECT_EQ(cmd::get_api_key_status(state_, "notion_integration_token"), OrderedJson(false));
  auto set = cmd::set_api_key(state_, *db_, "notion_integration_token", "secret_abc");
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->is_null());
  EXPECT_EQ(cmd::get_api_key_status(state_, "notion_integration_token"), OrderedJson(true));
  EXPECT_EQ(secret_store_->item(service("notion_integration_token"), kSecretStoreAccount), "secret_abc");

  EXPECT_EQ(audit_rows(), "1");
  auto conn = reader();
  EXPECT_EQ(scalar(conn, "SELECT user_id || '|' || action || '|' || resource_type || '|' || resource_id || '|' || "
                         "details FROM audit_log"),
            R"(|settings_changed|api_key|notion_integration_token|{"action":"api_key_updated"})");
}

TEST_F(KeyManagerCommandsTest, ARemovedKeyIsGoneEverywhereAndTheRemovalIsAudited) {
  ASSERT_TRUE(cmd::set_api_key(state_, *db_, "openai_api_key", "sk-saved"));
  auto removed = cmd::delete_api_key(state_, *db_, "openai_api_key");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(cmd::get_api_key_status(state_, "openai_api_key"), OrderedJson(false));
  EXPECT_FALSE(secret_store_->item(service("openai_api_key"), kSecretStoreAccount).has_value());
  auto conn = reader();
  EXPECT_EQ(scalar(conn, "SELECT details FROM audit_log ORDER BY rowid DESC LIMIT 1"), R"({"action":"api_key_removed"})");
  // Nothing saved is no error either.
  EXPECT_TRUE(cmd::delete_api_key(state_, *db_, "openai_api_key"));
}

// The settings page says where keys go, which is where set_api_key puts them.
TEST_F(KeyManagerCommandsTest, StorageNamesThePlaceSetUsesAndAFailedSetIsAnErrorNotAudited) {
  EXPECT_EQ(cmd::get_api_key_storage(state_), (OrderedJson{{"store", "system"}, {"path", nullptr}}));

  secret_store_->set_available(false);
  EXPECT_EQ(cmd::get_api_key_storage(state_), (OrderedJson{{"store", "file"}, {"path", file().string()}}));
  ASSERT_TRUE(cmd::set_api_key(state_, *db_, "openai_api_key", "sk-file"));
  EXPECT_EQ(read_file(), "openai_api_key = \"sk-file\"\n");

  env_.unset("HOME");
  EXPECT_EQ(cmd::get_api_key_storage(state_), (OrderedJson{{"store", "none"}, {"path", nullptr}}));
  EXPECT_EQ(cmd::set_api_key(state_, *db_, "anthropic_api_key", "sk-lost"),
            CommandResult(std::unexpected("the secret anthropic_api_key was not stored: HOME env not set")));
  EXPECT_EQ(cmd::get_api_key_status(state_, "anthropic_api_key"), OrderedJson(false));
  EXPECT_EQ(audit_rows(), "1");  // the stored key only
}

TEST_F(KeyManagerCommandsTest, StatusSeesTheEnvironmentWithoutCopyingIt) {
  env_.set("OPENAI_API_KEY", "sk-env");
  EXPECT_EQ(cmd::get_api_key_status(state_, "openai_api_key"), OrderedJson(true));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(secret_store_->items().empty());
}

TEST_F(KeyManagerCommandsTest, AuditProblemsNeverFailTheKeyChange) {
  {
    SCOPED_TRACE("no audit table");
    auto conn = reader();
    quil::testing::exec(conn, "DROP TABLE audit_log");
    LogCapture logs;
    ASSERT_TRUE(cmd::set_api_key(state_, *db_, "linear_api_key", "lin_1"));
    EXPECT_TRUE(logs.contains(
        "audit log failed for API key change: failed to insert audit event: no such table: audit_log"));
    quil::testing::exec(conn, "CREATE TABLE audit_log (id INTEGER PRIMARY KEY, timestamp TEXT, user_id TEXT, "
                              "action TEXT, resource_type TEXT, resource_id TEXT, details TEXT, ip_address TEXT)");
  }
  {
    SCOPED_TRACE("broken store lock");
    break_guard(*db_);
    LogCapture logs;
    ASSERT_TRUE(cmd::set_api_key(state_, *db_, "linear_api_key", "lin_2"));
    EXPECT_FALSE(logs.contains("audit"));
    EXPECT_EQ(audit_rows(), "0");
  }
  EXPECT_EQ(secret_store_->item(service("linear_api_key"), kSecretStoreAccount), "lin_2");
}

TEST_F(KeyManagerCommandsTest, DeviceIdIsStable) {
  auto first = cmd::get_device_id(state_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_string());
  EXPECT_EQ(first->get<std::string>().size(), 36u);
  EXPECT_EQ(cmd::get_device_id(state_), first);
  KeyManagerState later(secret_store_, std::make_shared<SecretCache>());
  EXPECT_EQ(cmd::get_device_id(later), first);
}

TEST_F(KeyManagerCommandsTest, BrokenCacheLockIsTheCommandsError) {
  break_lock(*cache_);
  const std::string expected = "keychain lock error: poisoned lock: another task failed inside";
  EXPECT_EQ(cmd::get_api_key_status(state_, "openai_api_key").error().text(), expected);
  EXPECT_EQ(cmd::set_api_key(state_, *db_, "openai_api_key", "sk").error().text(), expected);
  EXPECT_EQ(cmd::get_device_id(state_).error().text(), expected);
  EXPECT_EQ(audit_rows(), "0");
}

TEST_F(KeyManagerCommandsTest, BrokenStateLockAnswersThePoisonedLockText) {
  break_guard(state_);
  const std::string expected = "poisoned lock: another task failed inside";
  EXPECT_EQ(cmd::get_api_key_status(state_, "openai_api_key").error().text(), expected);
  EXPECT_EQ(cmd::set_api_key(state_, *db_, "openai_api_key", "sk").error().text(), expected);
  EXPECT_EQ(cmd::get_device_id(state_).error().text(), expected);
  EXPECT_TRUE(secret_store_->items().empty());
}

}  // namespace
}  // namespace quil::security::test
