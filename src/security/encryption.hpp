// At-rest field encryption: AES-256-GCM under one 32-byte key per
// installation.
//
// Envelope of an encrypted value: the protected column holds the standard
// base64 text (RFC 4648, "+" "/", "=" padding) of the ciphertext followed by
// its 16-byte tag; the column's nonce column holds the base64 text of the
// 12-byte nonce (16 characters). No associated data is used. A row whose
// nonce column is NULL has never been encrypted and holds plain text.
//
// Device sync uses the same envelope (encrypt_field, decrypt_field) with its
// own key, validated by EncryptionKey::from_base64.
//
// Every function here is thread-safe on its own arguments. No key, key text
// or decrypted value ever reaches a log line.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.hpp"
#include "pal/keychain.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace quil::security {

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

// The key's item in the system secret store: account kKeychainAccount
// ("com.quil.desktop"), service "quil-db-key"; its secret is the key's text
// form. This item is separate from the secrets of KeychainManager.
inline constexpr std::string_view kEncryptionKeyService = "quil-db-key";

// The stored key; nullopt only when the store answers that there is no such
// item. Any other failure of the store, its being unavailable included, is
// an error ("keychain read failed: <the back-end's error>"), so that a
// caller never mistakes an unreadable key for a missing one. A stored text
// that is no key answers from_base64's error.
std::expected<std::optional<EncryptionKey>, std::string> load_key_from_keychain(
    const std::shared_ptr<pal::SystemKeychain>& keychain = pal::libsecret_keychain());

// Stores the key's text form as the item's secret, replacing any earlier
// one in a single call (the item is never deleted first). The key text is
// never written anywhere else. Error: "keychain store failed: <the
// back-end's error>".
std::expected<void, std::string> store_key_in_keychain(
    const EncryptionKey& key, const std::shared_ptr<pal::SystemKeychain>& keychain = pal::libsecret_keychain());

// The stored key, or a new random key once it is stored. A failed read is
// answered as is and never leads to a new key (which would replace the
// stored one and leave data encrypted under it unreadable). When storing a
// new key fails, its error is answered and the key is discarded.
std::expected<EncryptionKey, std::string> get_or_create_key(
    const std::shared_ptr<pal::SystemKeychain>& keychain = pal::libsecret_keychain());

// Adds a TEXT nonce column (NULL by default) beside each protected column
// that lacks one: segments.text_nonce, dictation_history.text_nonce,
// notes.summary_nonce, notes.action_items_nonce, in this order; then makes
// the full-text indexes leave encrypted values out
// (db::migrate_protected_text_index, db::clear_encrypted_minutes_content);
// then seeds the preference encryption_enabled as "false" unless a row
// exists. Repeatable: an up-to-date file is left unchanged. The first
// failure ends the run (columns added before it stay), with one of
// "PRAGMA table_info(<table>): <db error>", "column check (<table>): <db
// error>", "failed to add <column> to <table>: <db error>", "failed to keep
// encrypted text out of the search indexes: <db error>", "failed to seed
// encryption preference: <db error>". The caller holds the connection.
std::expected<void, std::string> migrate_encryption_columns(db::Connection& conn);

// Encrypts in place every row of a protected column that holds a value and
// has no nonce yet: the column gets the ciphertext and its nonce column the
// nonce, in one statement per row. Only the four protected (table, column)
// pairs are accepted; any other answers "not an encrypted column:
// <table>.<column>". There is no enclosing transaction: after a failure the
// rows already done stay encrypted, and running again with the same key
// completes the column. Updates fire the table's triggers, which (once
// migrated) take each encrypted segment out of the full-text index. Errors:
// "encrypt_plaintext prepare (<table>.<column>): <db error>",
// "encrypt_plaintext query (...)", "encrypt_plaintext update (...)", or
// encrypt_field's. The caller holds the connection.
std::expected<void, std::string> encrypt_plaintext_column(const EncryptionKey& key, db::Connection& conn,
                                                          std::string_view table, std::string_view column);

// Whether the store says field encryption is on: its preference
// encryption_enabled holds the text "true" exactly. A missing row, a read
// failure or any other value (even "TRUE") is off. Only reads, so a
// read-only connection works.
bool encryption_switched_on(db::Connection& conn);

// Managed state: the field-encryption key while encryption is on. Null
// unless start-up loaded the key (install_field_key) or enable_encryption
// succeeds; a key once held stays until the process ends. The same key
// object is shared with every connection that reads and writes the
// protected columns (Connection::field_key); nothing copies its bytes.
using EncryptionState = util::Guarded<std::shared_ptr<const EncryptionKey>>;

// Start-up, once the key is loaded from the system secret store: makes it
// the application's shared field key and puts it onto the connection (the
// shared one, which the caller holds under its lock), so the store's reads
// decrypt and its writes encrypt from then on. The result is the value to
// register the state with:
//   app.manage_new<EncryptionState>(install_field_key(conn, std::move(key)));
// (an empty EncryptionState when no key was loaded). Takes no lock, so it
// is safe under the store's lock, which enable_encryption takes only after
// the state's.
std::shared_ptr<const EncryptionKey> install_field_key(db::Connection& conn, EncryptionKey key);

// For a connection that a long-running writer or reader opens with
// init_db beside the shared one: gives it the state's key, so it encrypts
// what it writes and can read encrypted rows. Call it right after opening
// (and open a fresh connection per job): a connection attached while
// encryption was off stays without the key if encryption is turned on
// later, and then writes plain text (still readable) and fails on
// encrypted rows. Does nothing while the state is empty. Locks the state,
// so never call it while holding the shared connection's lock. A broken
// lock answers "poisoned lock: another task failed inside".
std::expected<void, std::string> attach_field_key(EncryptionState& state, db::Connection& conn);

// Turns encryption on: gets or creates the key in the system secret store,
// migrates the nonce columns, encrypts the stored text of the four
// protected columns (taking them out of the search indexes), sets
// encryption_enabled to "true", appends a settings_changed audit record
// (resource "encryption", id "field_level", details {"action":"enabled"};
// a failed append is logged only), and puts the key into the state and
// onto the shared connection, so every later write through it encrypts.
// Succeeds at once, touching nothing, when the state already holds a key.
// Locks the state for the whole call and the shared connection from the
// migration on, always in that order. A broken lock answers "poisoned
// lock: another task failed inside"; every other error is that of the
// failing step, and leaves the state empty and the preference as it was
// (the key stays stored; a later call continues with it).
std::expected<void, std::string> enable_encryption(
    EncryptionState& state, db::DbState& db,
    const std::shared_ptr<pal::SystemKeychain>& keychain = pal::libsecret_keychain());

// True while the state holds a key; the preference is not consulted.
// A broken lock answers "poisoned lock: another task failed inside".
std::expected<bool, std::string> is_encryption_enabled(EncryptionState& state);

}  // namespace quil::security

// Page commands; neither takes arguments. Errors are answered unchanged.
namespace quil::security::cmd {

// enable_encryption: security::enable_encryption; result null.
CommandResult enable_encryption(EncryptionState& state, db::DbState& db,
                                const std::shared_ptr<pal::SystemKeychain>& keychain = pal::libsecret_keychain());

// is_encryption_enabled: whether the state holds a key (boolean).
CommandResult is_encryption_enabled(EncryptionState& state);

}  // namespace quil::security::cmd
