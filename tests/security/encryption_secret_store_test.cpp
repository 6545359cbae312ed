#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/pal/fake_secret_store.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "support/log_capture.hpp"

namespace quil::security {
namespace {

constexpr std::string_view kService = "quil-db-key";
constexpr std::string_view kAccount = "com.quil.desktop";

class EncryptionKeychain : public ::testing::Test {
 protected:
  std::shared_ptr<pal::FakeSecretStore> secret_store = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<pal::SecretStore> store() const { return secret_store; }
};

TEST_F(EncryptionKeychain, CreatesAndStoresAKeyOnceThenLoadsIt) {
  quil::testing::LogCapture logs({"quil::security::encryption", "quil::pal::keychain"});
  auto none = load_key_from_secret_store(store());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto created = get_or_create_key(store());
  ASSERT_TRUE(created) << created.error();
  std::string text = created->to_base64();
  EXPECT_EQ(secret_store->item(kService, kAccount), text);
  EXPECT_EQ(secret_store->items().size(), 1u);

  auto again = get_or_create_key(store());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == *created);
  EXPECT_EQ(secret_store->calls().set, 1);
  EXPECT_TRUE(logs.contains("created a new field-encryption key"));
  EXPECT_FALSE(logs.contains(text));
}

TEST_F(EncryptionKeychain, LoadsAStoredKeyWithALineEnd) {
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  secret_store->put(kService, kAccount, key->to_base64() + "\n");
  auto loaded = load_key_from_secret_store(store());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == *key);
}

TEST_F(EncryptionKeychain, StoringReplacesTheItemWithoutRemovingItFirst) {
  secret_store->put(kService, kAccount, "old");
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(store_key_in_secret_store(*key, store()));
  EXPECT_EQ(secret_store->item(kService, kAccount), key->to_base64());
  EXPECT_EQ(secret_store->calls().remove, 0);

  secret_store->fail_with("write refused");
  auto failed = store_key_in_secret_store(*key, store());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "keychain store failed: write refused");
}

// A key that cannot be read must never be replaced by a new one: data
// encrypted under the stored key would become unreadable.
TEST_F(EncryptionKeychain, AnUnreadableKeyIsAnErrorAndNoNewKeyIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool available;
    std::optional<std::string> failure;
    std::string error;
  };
  const Case cases[] = {
      {"not base64", "not a key", true, std::nullopt, "base64 decode error: Invalid input length."},
      {"16 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", true, std::nullopt, "expected 32 bytes, got 16"},
      {"store unavailable", std::nullopt, false, std::nullopt, "keychain read failed: Secret Service unavailable"},
      {"store failing", std::nullopt, true, "locked collection", "keychain read failed: locked collection"},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<pal::FakeSecretStore>();
    if (c.stored) fake->put(kService, kAccount, *c.stored);
    fake->set_available(c.available);
    fake->fail_with(c.failure);
    auto key = get_or_create_key(fake);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.error) << c.name;
    EXPECT_EQ(fake->calls().set, 0) << c.name;
    EXPECT_EQ(fake->item(kService, kAccount), c.stored) << c.name;
  }
}

}  // namespace
}  // namespace quil::security
