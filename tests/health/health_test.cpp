#include "health/health.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "support/pal/fake_secret_store.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::health {
namespace {

namespace fs = std::filesystem;

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"USERPROFILE", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) env_.unset(name);
  }

  security::KeyManager secrets() const { return security::KeyManager(secret_store_, cache_); }
  HealthStatus check() {
    auto manager = secrets();
    auto status = health_check(db_, &manager);
    EXPECT_TRUE(status) << status.error();
    return status.value_or(HealthStatus{});
  }
  void store_secret(std::string_view name, std::string_view value) {
    secret_store_->put("com.quil.desktop." + std::string(name), "com.quil.desktop", value);
  }
  void write_secrets_file(std::string_view text) {
    fs::create_directories(home_.path() / ".quil");
    std::ofstream(home_.path() / ".quil" / "secrets.toml") << text;
  }
  fs::path model_path(const fs::path& home) const { return home / ".quil" / "models" / kSpeechModelFile; }
  void exec(std::string_view sql) { quil::testing::exec(**db_.lock(), sql); }

  quil::testing::TempDir home_;
  quil::testing::TempDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  db::DbState db_{quil::testing::open_store(data_.path())};
};

TEST_F(Health, FreshInstallationWithoutSyncOrKeysOrModel) {
  security::KeyManagerState keys(secret_store_, cache_);
  auto answer = cmd::health_check(db_, keys);
  ASSERT_TRUE(answer) << answer.error();
  bool disk_ok = (*answer)["disk_space_ok"].get<bool>();
  EXPECT_EQ(compact_json(*answer), R"({"db_ok":true,"api_keys_configured":false,"model_available":false,)"
                                   R"("disk_space_ok":)" +
                                       std::string(disk_ok ? "true" : "false") + R"(,"last_sync":null})");
}

TEST_F(Health, LastSyncIsTheNewestSyncedAtTextOrNull) {
  EXPECT_EQ(check().last_sync, std::nullopt);  // no sync_log table
  exec("CREATE TABLE sync_log (id INTEGER PRIMARY KEY, synced_at)");
  EXPECT_EQ(check().last_sync, std::nullopt);  // no rows
  exec("INSERT INTO sync_log (synced_at) VALUES ('2025-03-01T09:00:00+00:00'), ('2025-04-01T09:00:00+00:00'),"
       " ('2025-02-01T09:00:00+00:00')");
  EXPECT_EQ(check().last_sync, "2025-04-01T09:00:00+00:00");
  exec("DELETE FROM sync_log; INSERT INTO sync_log (synced_at) VALUES (1743500000)");
  EXPECT_EQ(check().last_sync, std::nullopt);  // not text
}

TEST_F(Health, ApiKeysCountFromTheEnvironmentOrTheSecretStoreButNeverEmpty) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    bool configured;
  } cases[] = {
      {"nothing anywhere", [] {}, false},
      {"empty ANTHROPIC_API_KEY", [&] { env_.set("ANTHROPIC_API_KEY", ""); }, false},
      {"ANTHROPIC_API_KEY", [&] { env_.set("ANTHROPIC_API_KEY", "sk-ant-test"); }, true},
      {"OPENAI_API_KEY", [&] { env_.set("OPENAI_API_KEY", "sk-test"); }, true},
      {"system store only", [&] { store_secret("anthropic_api_key", "sk-ant-test"); }, true},
      {"secrets file only", [&] { write_secrets_file("openai_api_key = \"sk-test\"\n"); }, true},
      {"empty store value", [&] { store_secret("openai_api_key", ""); }, false},
      {"another service's key", [&] { store_secret("deepgram_api_key", "dg-test"); }, false},
  };
  for (const auto& c : cases) {
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("OPENAI_API_KEY");
    secret_store_ = std::make_shared<pal::FakeSecretStore>();
    cache_ = std::make_shared<security::SecretCache>();
    fs::remove_all(home_.path() / ".quil");
    c.arrange();
    EXPECT_EQ(check().api_keys_configured, c.configured) << c.label;
  }
}

TEST_F(Health, WithoutTheSecretStoreOnlyTheEnvironmentCounts) {
  store_secret("anthropic_api_key", "sk-ant-test");
  security::KeyManagerState keys(secret_store_, cache_);
  quil::testing::break_lock(keys);
  auto answer = cmd::health_check(db_, keys);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE((*answer)["api_keys_configured"].get<bool>());
  env_.set("OPENAI_API_KEY", "sk-test");
  EXPECT_TRUE(health_check(db_, nullptr)->api_keys_configured);
}

TEST_F(Health, SecretValuesNeverReachTheLog) {
  quil::testing::LogCapture log({"quil::health", "quil::security::keychain", "quil::pal::keychain"});
  store_secret("anthropic_api_key", "sk-ant-very-secret");
  env_.set("OPENAI_API_KEY", "sk-openai-very-secret");
  EXPECT_TRUE(check().api_keys_configured);
  EXPECT_FALSE(log.contains("very-secret")) << log.text();
}

TEST_F(Health, ModelCountsWhenAnythingExistsAtItsPath) {
  EXPECT_FALSE(check().model_available);
  fs::create_directories(model_path(home_.path()));  // a folder named like the model file
  EXPECT_TRUE(check().model_available);
  fs::remove(model_path(home_.path()));
  std::ofstream(model_path(home_.path())) << "";  // size plays no part
  EXPECT_TRUE(check().model_available);
}

TEST_F(Health, ModelFolderFallsBackToUserProfileWhenHomeIsUnset) {
  quil::testing::TempDir profile;
  fs::create_directories(model_path(profile.path()).parent_path());
  std::ofstream(model_path(profile.path())) << "model";
  env_.unset("HOME");
  env_.set("USERPROFILE", profile.path().string());
  EXPECT_TRUE(check().model_available);
}

TEST(HealthDisk, FiveHundredMebibytesAreEnough) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t blocks, fragment;
    bool ok;
  } cases[] = {
      {524'288'000, 1, true},  {524'287'999, 1, false}, {128'000, 4096, true}, {127'999, 4096, false},
      {0, 4096, false},        {kMax, 4096, true},       {kMax, kMax, true},    {kMax, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enough_free_space(c.blocks, c.fragment), c.ok) << c.blocks << " x " << c.fragment;
  }
}

// Denies every read, so the store cannot answer even "SELECT 1".
int deny_reads(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_SELECT || action == SQLITE_READ ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(Health, StoreThatCannotAnswerGivesFalseAndNoError) {
  exec("CREATE TABLE sync_log (synced_at TEXT); INSERT INTO sync_log VALUES ('2025-04-01T09:00:00+00:00')");
  quil::testing::LogCapture log("quil::health");
  sqlite3_set_authorizer((*db_.lock())->raw(), deny_reads, nullptr);
  HealthStatus status = check();
  sqlite3_set_authorizer((*db_.lock())->raw(), nullptr, nullptr);
  EXPECT_FALSE(status.db_ok);
  EXPECT_EQ(status.last_sync, std::nullopt);
  EXPECT_EQ(log.text(), "");
}

TEST_F(Health, BrokenStoreLockIsTheOnlyError) {
  security::KeyManagerState keys(secret_store_, cache_);
  quil::testing::break_lock(db_);
  auto answer = cmd::health_check(db_, keys);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::health
