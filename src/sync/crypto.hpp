// End-to-end encryption of synced text: every device of a user shares one
// symmetric sync key (secret quil_sync_key, 44 characters of base64), and
// pairing a device means exporting the key on one and importing it on the
// other. With end-to-end encryption on, the protected fields of pushed
// notes and segments travel as "enc:v1:<ciphertext>.<nonce>", so the
// backend never sees note or transcript text.
//
// The key is made only on purpose (export_sync_key, which the settings page
// calls when the user turns encryption on, or import_sync_key): neither the
// push nor the pull creates one. A push with encryption on and no key is
// refused, so nothing goes out in clear and no second device invents a key
// of its own that its partner cannot read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/field_cipher.hpp"
#include "security/key_manager.hpp"

namespace quil::sync {

inline constexpr std::string_view kSyncKeyName = "quil_sync_key";
inline constexpr std::string_view kEncryptedPrefix = "enc:v1:";

// The stored key. Errors: the secret store's text; "no sync key on this
// device" when none is stored; "base64 decode error: ...", "expected 32
// bytes, got <n>" for a stored value that is not a key (it is not replaced).
std::expected<db::EncryptionKey, std::string> load_key(const security::KeyManager& keys);

// The stored key, or a new one stored first (logged once as made). Two
// first uses at once make one key.
std::expected<db::EncryptionKey, std::string> load_or_create_key(const security::KeyManager& keys);

// The payload with the table's protected fields (notes: summary, decisions,
// action_items, open_topics; segments: text, speaker) encrypted; a non-string value
// is encrypted as its compact JSON text. Other tables come back unchanged
// without touching the secret store. Errors: "encrypt_item parse: ...",
// load_key's errors, the cipher's; nothing is ever half encrypted.
std::expected<std::string, std::string> encrypt_item(const security::KeyManager& keys, std::string_view table,
                                                     std::string_view payload);

// Replaces the encrypted protected values of a pulled row by their plain
// text. Plain values pass through. False when some value could not be
// decrypted (no key, a wrong key, a damaged value): the caller then keeps
// its local data and does not move past the row. Never creates a key.
bool decrypt_row(const security::KeyManager& keys, std::string_view table, nlohmann::json& row);

// The first protected field of a pulled row that holds a value not in the
// encrypted form (with end-to-end encryption on, such a row did not come
// from a paired device); nothing when every present one is encrypted.
std::optional<std::string_view> plain_protected_field(std::string_view table, const nlohmann::json& row);

// The key as base64 text, made first when the device has none.
std::expected<std::string, std::string> export_sync_key(const security::KeyManager& keys);

// Stores the other device's key (white space trimmed), replacing this one.
// Errors: "base64 decode error: ...", "expected 32 bytes, got <n>", the
// secret store's text; the stored key is then unchanged.
std::expected<void, std::string> import_sync_key(const security::KeyManager& keys, std::string_view text);

}  // namespace quil::sync
