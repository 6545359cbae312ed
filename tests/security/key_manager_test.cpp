#include "security/key_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "key_manager_fixture.hpp"

namespace quil::security::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "openai_api_key";
constexpr const char* kVariable = "OPENAI_API_KEY";

struct LookupCase {
  const char* label;
  std::optional<std::string> cached;
  std::optional<std::string> file_line;
  std::optional<std::string> system_store;
  std::optional<std::string> env;
  bool store_available;
  std::optional<std::string> expected;
};

TEST_F(KeyManagerTest, LookupOrderAndCaching) {
  const LookupCase cases[] = {
      {"cache answers first", "c", "openai_api_key=f", "k", "e", true, "c"},
      {"file before system store", {}, "openai_api_key=f", "k", "e", true, "f"},
      {"system store before environment", {}, {}, "k", "e", true, "k"},
      {"environment last", {}, {}, {}, "e", true, "e"},
      {"nothing anywhere", {}, {}, {}, {}, true, {}},
      {"empty cached value is absent", "", "openai_api_key=f", {}, {}, true, "f"},
      {"empty file value is absent", {}, "openai_api_key=\"\"", "k", {}, true, "k"},
      {"blank system store value is absent", {}, {}, " \n", "e", true, "e"},
      {"system store value is trimmed", {}, {}, " k\n", {}, true, "k"},
      {"empty variable is absent", {}, {}, {}, "", true, {}},
      {"unavailable system store is skipped", {}, {}, "k", "e", false, "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cache_ = std::make_shared<SecretCache>();
    secret_store_ = std::make_shared<pal::FakeSecretStore>();
    fs::remove_all(folder());
    if (c.cached) cache_->with([&](auto& map) { map[kName] = *c.cached; });
    if (c.file_line) write_file(*c.file_line + "\n");
    if (c.system_store) secret_store_->put(service(kName), kSecretStoreAccount, *c.system_store);
    secret_store_->set_available(c.store_available);
    if (c.env) {
      env_.set(kVariable, *c.env);
    } else {
      env_.unset(kVariable);
    }
    std::string file_before = read_file();

    auto got = manager().get_key(kName);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
    // Nothing found is copied into the file.
    EXPECT_EQ(read_file(), file_before);
    EXPECT_EQ(fs::exists(file()), c.file_line.has_value());

    // Every hit is cached: with all places emptied the answer stays.
    fs::remove_all(folder());
    secret_store_->remove(service(kName), kSecretStoreAccount);
    env_.unset(kVariable);
    EXPECT_EQ(*manager().get_key(kName), c.expected);
  }
}

TEST_F(KeyManagerTest, CachedValuesHideLaterEditsAndSkipTheSystemStore) {
  secret_store_->put(service(kName), kSecretStoreAccount, "from-store");
  ASSERT_EQ(*manager().get_key(kName), "from-store");
  write_file("openai_api_key=edited\n");
  EXPECT_EQ(*manager().get_key(kName), "from-store");
  EXPECT_EQ(secret_store_->calls().get, 1);
  // A later process reads the file first.
  EXPECT_EQ(*next_process().get_key(kName), "edited");
}

TEST_F(KeyManagerTest, ManagersShareTheirApplicationsCacheOnly) {
  const std::string name = "shared_cache_probe";
  auto store_a = std::make_shared<pal::FakeSecretStore>();
  auto store_b = std::make_shared<pal::FakeSecretStore>();
  KeyManager a(store_a, cache_);
  KeyManager b(store_b, cache_);
  ASSERT_TRUE(a.set_key(name, "v"));
  EXPECT_EQ(*b.get_key(name), "v");
  EXPECT_EQ(store_b->calls().get, 0);
  // Another application's manager, with a cache of its own, asks its store.
  KeyManager other(store_b, std::make_shared<SecretCache>());
  EXPECT_EQ(*other.get_key(name), std::nullopt);
  EXPECT_EQ(store_b->calls().get, 1);
  ASSERT_TRUE(b.delete_key(name));
  EXPECT_EQ(*a.get_key(name), "v");  // a's own store still has it
}

TEST_F(KeyManagerTest, BrokenCacheLockFailsReadsWritesAndDeletes) {
  break_lock(*cache_);
  const std::string expected = "keychain lock error: poisoned lock: another task failed inside";
  EXPECT_EQ(manager().get_key(kName).error(), expected);
  EXPECT_EQ(manager().set_key(kName, "v").error(), expected);
  EXPECT_EQ(manager().delete_key(kName).error(), expected);
  EXPECT_EQ(manager().get_or_create_device_id().error(), expected);
  env_.set(kVariable, "e");
  EXPECT_EQ(manager().migrate_from_env(kName, kVariable).error(), expected);
}

TEST_F(KeyManagerTest, WritesGoToTheSystemStoreAndDropAnOlderFileLine) {
  write_file("# mine\nOpenAI_Api_Key = 'old'\nslack_webhook_url=https://hooks.example/x\n");
  ASSERT_TRUE(manager().set_key(kName, "sk-new"));
  EXPECT_EQ(secret_store_->item(service(kName), kSecretStoreAccount), "sk-new");
  EXPECT_EQ(read_file(), "# mine\nslack_webhook_url=https://hooks.example/x\n");
  EXPECT_EQ(*next_process().get_key(kName), "sk-new");
}

TEST_F(KeyManagerTest, WritesGoToTheFileOnlyWithoutAUsableSystemStore) {
  {
    SCOPED_TRACE("no system store");
    secret_store_->set_available(false);
    ASSERT_TRUE(manager().set_key(kName, "sk-file"));
    EXPECT_EQ(read_file(), "openai_api_key = \"sk-file\"\n");
    EXPECT_EQ(secret_store_->calls().set, 0);
  }
  {
    SCOPED_TRACE("system store refuses");
    fs::remove_all(folder());
    secret_store_ = std::make_shared<pal::FakeSecretStore>();
    secret_store_->fail_with("Cannot create an item in a locked collection");
    LogCapture logs;
    ASSERT_TRUE(manager().set_key(kName, "sk-file"));
    EXPECT_EQ(read_file(), "openai_api_key = \"sk-file\"\n");
    EXPECT_TRUE(logs.contains("keychain_set failed for openai_api_key: Cannot create an item in a locked "
                              "collection (falling back to secrets.toml)"));
  }
}

// A value kept in memory only would be gone at the next start while the
// page said it was saved: the write is an error instead.
TEST_F(KeyManagerTest, WithoutHomeOrASystemStoreAWriteFails) {
  secret_store_->set_available(false);
  env_.unset("HOME");
  LogCapture logs;
  EXPECT_EQ(manager().set_key(kName, "sk-mem").error(), "the secret openai_api_key was not stored: HOME env not set");
  EXPECT_TRUE(logs.contains("write_secrets_toml failed for openai_api_key: HOME env not set"));
  EXPECT_EQ(*manager().get_key(kName), std::nullopt);
  EXPECT_EQ(manager().storage().kind, KeyLocation::Kind::None);
  EXPECT_FALSE(secrets_path().has_value());
  env_.set("HOME", "");
  EXPECT_FALSE(secrets_path().has_value());
}

TEST_F(KeyManagerTest, DeleteRemovesEveryPlace) {
  write_file("openai_api_key=f\r\nanthropic_api_key=a\r\n");
  secret_store_->put(service(kName), kSecretStoreAccount, "k");
  cache_->with([](auto& map) { map[kName] = "c"; });
  ASSERT_TRUE(manager().delete_key(kName));
  EXPECT_EQ(read_file(), "anthropic_api_key=a\n");
  EXPECT_FALSE(secret_store_->item(service(kName), kSecretStoreAccount));
  EXPECT_FALSE(cached(kName));
  EXPECT_EQ(*manager().get_key(kName), std::nullopt);
}

TEST_F(KeyManagerTest, DeletingTheLastLineLeavesAnEmptyFile) {
  write_file("openai_api_key=f\n");
  ASSERT_TRUE(manager().delete_key(kName));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(read_file(), "");
}

TEST_F(KeyManagerTest, DeletingAnUnknownNameChangesNothingAndLogsNothing) {
  write_file("anthropic_api_key = \"a\"\r\n# note\n");
  struct stat before{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  LogCapture logs;
  ASSERT_TRUE(manager().delete_key(kName));
  struct stat after{};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(read_file(), "anthropic_api_key = \"a\"\r\n# note\n");
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten
  EXPECT_EQ(logs.text(), "");
}

TEST_F(KeyManagerTest, FailedSystemStoreDeleteIsLoggedAndTheRestIsDone) {
  ASSERT_TRUE(manager().set_key(kName, "k"));
  secret_store_->fail_with("No such interface");
  LogCapture logs;
  ASSERT_TRUE(manager().delete_key(kName));
  EXPECT_TRUE(logs.contains("keychain_delete failed for openai_api_key: No such interface"));
  EXPECT_FALSE(cached(kName));
}

TEST_F(KeyManagerTest, LookupFailureIsAWarningAndFallsThroughToTheEnvironment) {
  secret_store_->fail_with("The name is not activatable");
  env_.set(kVariable, "e");
  LogCapture logs;
  EXPECT_EQ(*manager().get_key(kName), "e");
  EXPECT_TRUE(logs.contains("keychain lookup failed for openai_api_key: The name is not activatable"));
}

TEST_F(KeyManagerTest, EnvironmentHitIsCachedButNeverWrittenToTheFile) {
  env_.set("ELEVENLABS_API_KEY", "xi-env");
  EXPECT_EQ(*manager().get_key("elevenlabs_api_key"), "xi-env");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(secret_store_->items().empty());
  int lookups = secret_store_->calls().get;
  EXPECT_EQ(*manager().get_key("elevenlabs_api_key"), "xi-env");
  EXPECT_EQ(secret_store_->calls().get, lookups);
}

TEST_F(KeyManagerTest, NamesThatWouldReadAnotherVariableFindNothing) {
  env_.set("OPENAI_API_KEY", "SK=REST");
  // getenv("OPENAI_API_KEY=SK") matches the entry "OPENAI_API_KEY=SK=REST"
  // and answers "REST", so names could probe a variable's value.
  for (const std::string& name : {std::string("openai_api_key=sk"), std::string("openai_api_key\0x", 16)}) {
    EXPECT_EQ(*manager().get_key(name), std::nullopt) << name;
  }
}

TEST_F(KeyManagerTest, MigrationMovesVariablesIntoTheSystemStore) {
  write_file("openai_api_key=\"old\"\nanthropic_api_key=\"a\"\n");
  env_.set(kVariable, "sk-env");
  LogCapture logs;
  EXPECT_EQ(manager().migrate_from_env(kName, kVariable), true);
  EXPECT_EQ(secret_store_->item(service(kName), kSecretStoreAccount), "sk-env");
  EXPECT_EQ(read_file(), "anthropic_api_key=\"a\"\n");
  EXPECT_TRUE(logs.contains("migrated OPENAI_API_KEY → Keychain (openai_api_key)"));
  EXPECT_EQ(*next_process().get_key(kName), "sk-env");
}

TEST_F(KeyManagerTest, MigrationWithoutASystemStoreKeepsTheValueInMemoryOnly) {
  for (bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "store refuses" : "no store");
    cache_ = std::make_shared<SecretCache>();
    secret_store_ = std::make_shared<pal::FakeSecretStore>();
    if (refusing) {
      secret_store_->fail_with("locked");
    } else {
      secret_store_->set_available(false);
    }
    write_file("openai_api_key=\"old\"\n");
    env_.set(kVariable, "sk-env");
    EXPECT_EQ(manager().migrate_from_env(kName, kVariable), true);
    EXPECT_EQ(read_file(), "openai_api_key=\"old\"\n");
    // The variable still wins over the older file line in this process.
    EXPECT_EQ(*manager().get_key(kName), "sk-env");
  }
}

TEST_F(KeyManagerTest, MigrationOfUnsetOrEmptyVariablesStoresNothing) {
  env_.unset(kVariable);
  EXPECT_EQ(manager().migrate_from_env(kName, kVariable), false);
  env_.set(kVariable, "");
  EXPECT_EQ(manager().migrate_from_env(kName, kVariable), false);
  EXPECT_EQ(secret_store_->calls().set, 0);
  EXPECT_FALSE(cached(kName));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeyManagerTest, StartUpMigrationRunsEveryPairAndLogsEachOutcome) {
  env_.set("DEEPGRAM_API_KEY", "dg");
  env_.set("SONIOX_API_KEY", "sx");
  {
    LogCapture logs;
    migrate_env_secrets(manager());
    EXPECT_EQ(secret_store_->items().size(), 2u);
    EXPECT_EQ(secret_store_->item(service("deepgram_api_key"), kSecretStoreAccount), "dg");
    EXPECT_EQ(secret_store_->item(service("soniox_api_key"), kSecretStoreAccount), "sx");
    EXPECT_TRUE(logs.contains("keychain: migrated DEEPGRAM_API_KEY"));
    EXPECT_TRUE(logs.contains("keychain: migrated SONIOX_API_KEY"));
    EXPECT_FALSE(logs.contains("keychain: migrated OPENAI_API_KEY"));
  }
  break_lock(*cache_);
  LogCapture logs;
  migrate_env_secrets(manager());
  EXPECT_TRUE(logs.contains("keychain migration failed for DEEPGRAM_API_KEY: keychain lock error: "));
  EXPECT_TRUE(logs.contains("keychain migration failed for SONIOX_API_KEY: keychain lock error: "));
}

TEST_F(KeyManagerTest, DeviceIdIsCreatedOnceAndKeptAcrossProcesses) {
  for (bool store_available : {true, false}) {
    SCOPED_TRACE(store_available ? "system store" : "file");
    secret_store_ = std::make_shared<pal::FakeSecretStore>();
    secret_store_->set_available(store_available);
    fs::remove_all(folder());
    auto id = next_process().get_or_create_device_id();
    ASSERT_TRUE(id);
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(*id, uuid_v4)) << *id;
    EXPECT_EQ(next_process().get_or_create_device_id(), id);
  }
}

TEST_F(KeyManagerTest, BlankDeviceIdIsReplacedAndPaddedOneTrimmed) {
  secret_store_->put(service(kDeviceIdName), kSecretStoreAccount, " \t ");
  auto fresh = manager().get_or_create_device_id();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(secret_store_->item(service(kDeviceIdName), kSecretStoreAccount), *fresh);

  ASSERT_TRUE(manager().set_key(kDeviceIdName, "   "));  // blank in the cache too
  auto replaced = manager().get_or_create_device_id();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 36u);

  ASSERT_TRUE(manager().set_key(kDeviceIdName, " my-device \u3000"));
  EXPECT_EQ(manager().get_or_create_device_id(), "my-device");
}

// Secret values must never reach a log line, whatever path they take.
TEST_F(KeyManagerTest, NoSecretValueReachesAnyLogLine) {
  const std::vector<std::string> secrets = {"sk-LEAK-stored", "sk-LEAK-fallback", "sk-LEAK-memory",
                                            "sk LEAK file spaced", "sk-LEAK-store-hit", "sk-LEAK-env",
                                            "sk-LEAK-migrated", "sk-LEAK-migrated-mem"};
  LogCapture logs;
  ASSERT_TRUE(manager().set_key("openai_api_key", secrets[0]));
  secret_store_->fail_with("refused");
  ASSERT_TRUE(manager().set_key("anthropic_api_key", secrets[1]));
  ASSERT_TRUE(manager().get_key("anthropic_api_key"));
  env_.unset("HOME");
  ASSERT_FALSE(manager().set_key("soniox_api_key", secrets[2]));
  env_.set("HOME", home_.path().string());
  secret_store_->fail_with(std::nullopt);

  write_file("auth_session = \"" + secrets[3] + "\"\n");  // malformed: warned about, by name only
  ASSERT_EQ(*next_process().get_key("auth_session"), secrets[3]);
  secret_store_->put(service("supabase_url"), kSecretStoreAccount, secrets[4]);
  ASSERT_EQ(*next_process().get_key("supabase_url"), secrets[4]);
  env_.set("ELEVENLABS_API_KEY", secrets[5]);
  ASSERT_EQ(*next_process().get_key("elevenlabs_api_key"), secrets[5]);

  env_.set("DEEPGRAM_API_KEY", secrets[6]);
  migrate_env_secrets(manager());
  secret_store_->set_available(false);
  env_.set("SUPABASE_ANON_KEY", secrets[7]);
  migrate_env_secrets(next_process());
  secret_store_->set_available(true);

  secret_store_->fail_with("refused");
  for (const char* name : {"openai_api_key", "anthropic_api_key", "auth_session", "supabase_url"}) {
    ASSERT_TRUE(manager().delete_key(name));
  }
  ASSERT_TRUE(manager().get_or_create_device_id());

  std::string text = logs.text();
  EXPECT_NE(text.find("value looks malformed"), std::string::npos) << text;
  EXPECT_NE(text.find("keychain_set failed for anthropic_api_key"), std::string::npos) << text;
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.find("LEAK"), std::string::npos) << text;
}

}  // namespace
}  // namespace quil::security::test
