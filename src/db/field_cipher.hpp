// The envelope of an encrypted field: AES-256-GCM under a 32-byte key. The
// protected value is the standard base64 text (RFC 4648, "+" "/", "="
// padding) of the ciphertext followed by its 16-byte tag; the nonce is the
// base64 text of 12 random bytes (16 characters). No associated data is
// used.
//
// At-rest encryption (security/encryption.hpp) and device sync (with its own
// key, validated by EncryptionKey::from_base64) both use it. Every function
// here is thread-safe on its own arguments. No key, key text or decrypted
// value ever reaches a log line.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quil::db {

inline constexpr size_t kEncryptionKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

// A 32-byte AES-256 key. Its bytes are overwritten with zeros when the value
// is destroyed or moved from; it cannot be copied, so no stray copy outlives
// its use.
class EncryptionKey {
 public:
  // The key of a base64 text: white space around it is trimmed, then the
  // text must be canonical standard base64 of exactly 32 bytes. Errors:
  // "base64 decode error: <reason>", "expected 32 bytes, got <n>".
  static std::expected<EncryptionKey, std::string> from_base64(std::string_view text);

  // A new key from the operating system's random source. Error:
  // "random source failed: <reason>".
  static std::expected<EncryptionKey, std::string> generate();

  EncryptionKey(EncryptionKey&& other) noexcept;
  EncryptionKey& operator=(EncryptionKey&& other) noexcept;
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;
  ~EncryptionKey();

  // The key's text form: 44 characters of standard base64. The caller owns
  // the copy and should wipe it (wipe_text) when done.
  std::string to_base64() const;

  const std::array<unsigned char, kEncryptionKeyBytes>& bytes() const { return bytes_; }

  // Constant-time comparison of the key bytes.
  bool operator==(const EncryptionKey& other) const;

 private:
  EncryptionKey() = default;
  std::array<unsigned char, kEncryptionKeyBytes> bytes_{};
};

// Overwrites the text's bytes with zeros and empties it.
void wipe_text(std::string& text);

// Encrypts the text's bytes under a fresh random nonce. Answers (ciphertext
// with tag, nonce), both as base64 text. Errors: "invalid encryption key:
// <reason>" (the cipher refused the key), "field encryption failed: <reason>"
// (random source or cipher failure).
std::expected<std::pair<std::string, std::string>, std::string> encrypt_field(const EncryptionKey& key,
                                                                              std::string_view plaintext);

// Reverses encrypt_field. Checks, in this order, each with its error:
//   "invalid decryption key: <reason>"; "ciphertext base64 decode error:
//   <reason>"; "nonce base64 decode error: <reason>"; "nonce must be 12
//   bytes, got <n>"; "field decryption failed: <reason>" (wrong key, altered
//   ciphertext, tag or nonce); "decrypted data is not valid UTF-8: <reason>".
std::expected<std::string, std::string> decrypt_field(const EncryptionKey& key, std::string_view ciphertext_b64,
                                                      std::string_view nonce_b64);

}  // namespace quil::db
