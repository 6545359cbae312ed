// The platform's secure storage over the application's key manager.
#include <gtest/gtest.h>

#include "key_manager_fixture.hpp"

namespace quil::security {
namespace {

// The value of a result that must have succeeded.
template <class T>
T stored(pal::PalResult<T> result) {
  EXPECT_TRUE(result) << result.error().debug();
  return result ? std::move(*result) : T{};
}

class SecureStorageTest : public test::KeyManagerTest {
 protected:
  KeyManagerStorage storage() { return KeyManagerStorage(manager()); }
};

TEST_F(SecureStorageTest, RoundTripThroughTheSecretStore) {
  auto s = storage();
  EXPECT_EQ(stored(s.get("openai_api_key")), std::nullopt);
  EXPECT_FALSE(s.has("openai_api_key"));
  ASSERT_TRUE(s.set("openai_api_key", "sk-test"));
  EXPECT_EQ(secret_store_->item(test::service("openai_api_key"), kSecretStoreAccount), "sk-test");
  EXPECT_EQ(stored(s.get("openai_api_key")), "sk-test");
  EXPECT_TRUE(s.has("openai_api_key"));
  // A later process (empty cache) reads the same value.
  EXPECT_EQ(stored(KeyManagerStorage(next_process()).get("openai_api_key")), "sk-test");
  ASSERT_TRUE(s.remove("openai_api_key"));
  EXPECT_EQ(stored(s.get("openai_api_key")), std::nullopt);
  EXPECT_FALSE(s.has("openai_api_key"));
}

TEST_F(SecureStorageTest, EnvironmentValuesCountAsStored) {
  env_.set("ANTHROPIC_API_KEY", "sk-ant-env");
  EXPECT_TRUE(storage().has("anthropic_api_key"));
  EXPECT_EQ(cached("anthropic_api_key"), "sk-ant-env");
}

TEST_F(SecureStorageTest, BrokenCacheLockBecomesAPlatformError) {
  auto s = storage();
  ASSERT_TRUE(s.set("linear_api_key", "lin_1"));
  break_lock(*cache_);
  const std::string expected = "Platform error: keychain lock error: poisoned lock: another task failed inside";
  EXPECT_EQ(s.get("linear_api_key").error().message(), expected);
  EXPECT_EQ(s.set("linear_api_key", "lin_2").error().message(), expected);
  EXPECT_EQ(s.remove("linear_api_key").error().message(), expected);
  EXPECT_FALSE(s.has("linear_api_key"));
}

}  // namespace
}  // namespace quil::security
