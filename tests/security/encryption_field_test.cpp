#include <gtest/gtest.h>

#include <string>

#include "security/encryption.hpp"

namespace quil::security {
namespace {

db::EncryptionKey new_key() {
  auto key = db::EncryptionKey::generate();
  EXPECT_TRUE(key) << key.error();
  return std::move(*key);
}

// One character swapped for another of the base64 alphabet, so the text
// still decodes but to different bytes.
std::string altered_at(std::string text, size_t index) {
  text[index] = text[index] == 'A' ? 'B' : 'A';
  return text;
}

TEST(EncryptionKey, TextFormRoundTripsAndToleratesSurroundingWhiteSpace) {
  db::EncryptionKey key = new_key();
  std::string text = key.to_base64();
  EXPECT_EQ(text.size(), 44u);
  for (const std::string& form : {text, "  " + text + "\n", "\t" + text + "\r\n"}) {
    auto parsed = db::EncryptionKey::from_base64(form);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(*parsed == key);
  }
  EXPECT_FALSE(new_key() == key);
}

TEST(EncryptionKey, RejectsTextsThatAreNotCanonicalBase64Of32Bytes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA==", "expected 32 bytes, got 16"},
      {std::string(44, 'A'), "expected 32 bytes, got 33"},
      {"", "expected 32 bytes, got 0"},
      {"   ", "expected 32 bytes, got 0"},
      {"AAA", "base64 decode error: Invalid input length."},
      {std::string(43, 'A'), "base64 decode error: Invalid input length."},
      {"!AAA", "base64 decode error: Invalid symbol 33, offset 0."},
      {std::string(42, 'A') + "-=", "base64 decode error: Invalid symbol 45, offset 42."},
      {std::string(40, 'A') + "A=A=", "base64 decode error: Invalid symbol 61, offset 41."},
      {std::string(41, 'A') + "===", "base64 decode error: Invalid padding"},
      {std::string(42, 'A') + "B=", "base64 decode error: Invalid last symbol 66, offset 42."},
  };
  for (const Case& c : cases) {
    auto parsed = db::EncryptionKey::from_base64(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(EncryptionKey, MovingWipesTheSource) {
  db::EncryptionKey key = new_key();
  db::EncryptionKey moved = std::move(key);
  for (unsigned char b : key.bytes()) EXPECT_EQ(b, 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(moved == key);
}

TEST(FieldEncryption, RoundTripsTextWithAFreshNonceEachTime) {
  db::EncryptionKey key = new_key();
  for (std::string text : {std::string("来週の定例会議で見積もりを提出する。"), std::string(), std::string("a")}) {
    auto first = db::encrypt_field(key, text);
    auto second = db::encrypt_field(key, text);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->second.size(), 16u);
    EXPECT_NE(first->second, second->second);
    EXPECT_NE(first->first, second->first);
    EXPECT_EQ(db::decrypt_field(key, first->first, first->second), text);
    EXPECT_EQ(db::decrypt_field(key, second->first, second->second), text);
  }
}

TEST(FieldEncryption, DecryptionChecksInOrderAndNamesEachFailure) {
  db::EncryptionKey key = new_key();
  // 32 bytes of text: 48 sealed bytes, 64 base64 characters without padding,
  // the last 22 of them inside the tag.
  auto sealed = db::encrypt_field(key, std::string(32, 'x'));
  ASSERT_TRUE(sealed);
  const auto& [ciphertext, nonce] = *sealed;
  auto not_utf8 = db::encrypt_field(key, "\xff\xfe");
  ASSERT_TRUE(not_utf8);
  db::EncryptionKey other = new_key();

  struct Case {
    const char* name;
    const db::EncryptionKey* key;
    std::string ciphertext;
    std::string nonce;
    std::string error;
  };
  const Case cases[] = {
      {"wrong key", &other, ciphertext, nonce, "field decryption failed: authentication failed"},
      {"altered ciphertext", &key, altered_at(ciphertext, 0), nonce, "field decryption failed: authentication failed"},
      {"altered tag", &key, altered_at(ciphertext, 63), nonce, "field decryption failed: authentication failed"},
      {"altered nonce", &key, ciphertext, altered_at(nonce, 0), "field decryption failed: authentication failed"},
      {"shorter than a tag", &key, "AAAA", nonce, "field decryption failed: ciphertext shorter than its tag"},
      {"bad ciphertext", &key, "%AAA", nonce, "ciphertext base64 decode error: Invalid symbol 37, offset 0."},
      {"both bad", &key, "AAAAA", "%", "ciphertext base64 decode error: Invalid input length."},
      {"bad nonce", &key, ciphertext, nonce + "=", "nonce base64 decode error: Invalid input length."},
      {"short nonce", &key, ciphertext, "AAAAAAAAAAA=", "nonce must be 12 bytes, got 8"},
      {"short nonce beats bad tag", &key, altered_at(ciphertext, 63), "AAAAAAAAAAA=", "nonce must be 12 bytes, got 8"},
      {"not UTF-8", &key, not_utf8->first, not_utf8->second,
       "decrypted data is not valid UTF-8: invalid byte sequence"},
  };
  for (const Case& c : cases) {
    auto plain = db::decrypt_field(*c.key, c.ciphertext, c.nonce);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quil::security
