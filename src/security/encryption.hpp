// At-rest field encryption: AES-256-GCM under one 32-byte key per
// installation.
//
// Envelope of an encrypted value: the protected column holds the standard
// base64 text (RFC 4648, "+" "/", "=" padding) of the ciphertext followed by
// its 16-byte tag; the column's nonce column holds the base64 text of the
// 12-byte nonce (16 characters). No associated data is used. A row whose
// nonce column is NULL has never been encrypted and holds plain text.
//
// The key and the envelope's cipher are db/field_cipher.hpp.
//
// Every function here is thread-safe on its own arguments. No key, key text
// or decrypted value ever reaches a log line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.hpp"
#include "db/field_cipher.hpp"
#include "db/read_connection.hpp"
#include "pal/secret_store.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace quil::security {

// The key's item in the system secret store: account kSecretStoreAccount
// ("com.quil.desktop"), service "quil-db-key"; its secret is the key's text
// form. This item is separate from the secrets of KeyManager.
inline constexpr std::string_view kEncryptionKeyService = "quil-db-key";

// The stored key; nullopt only when the store answers that there is no such
// item. Any other failure of the store, its being unavailable included, is
// an error ("keychain read failed: <the back-end's error>"), so that a
// caller never mistakes an unreadable key for a missing one. A stored text
// that is no key answers from_base64's error.
std::expected<std::optional<db::EncryptionKey>, std::string> load_key_from_secret_store(
    const std::shared_ptr<pal::SecretStore>& secret_store = pal::libsecret_secret_store());

// Stores the key's text form as the item's secret, replacing any earlier
// one in a single call (the item is never deleted first). The key text is
// never written anywhere else. Error: "keychain store failed: <the
// back-end's error>".
std::expected<void, std::string> store_key_in_secret_store(
    const db::EncryptionKey& key, const std::shared_ptr<pal::SecretStore>& secret_store = pal::libsecret_secret_store());

// The stored key, or a new random key once it is stored. A failed read is
// answered as is and never leads to a new key (which would replace the
// stored one and leave data encrypted under it unreadable). When storing a
// new key fails, its error is answered and the key is discarded.
std::expected<db::EncryptionKey, std::string> get_or_create_key(
    const std::shared_ptr<pal::SecretStore>& secret_store = pal::libsecret_secret_store());

// Adds a TEXT nonce column (NULL by default) beside each protected column
// that lacks one (db::protected_columns(): segments.text_nonce,
// dictation_history.text_nonce, notes.summary_nonce,
// notes.action_items_nonce, then those of the columns added later;
// action_items_tracker's only while that table exists); then makes the
// full-text indexes leave encrypted values out
// (db::migrate_protected_text_index, db::clear_encrypted_minutes_content);
// then seeds the preference encryption_enabled as "false" unless a row
// exists. Repeatable: an up-to-date file is left unchanged. The first
// failure ends the run (columns added before it stay), with one of
// "PRAGMA table_info(<table>): <db error>", "column check (<table>): <db
// error>", "failed to add <column> to <table>: <db error>", "failed to keep
// encrypted text out of the search indexes: <db error>", "failed to seed
// encryption preference: <db error>". The caller holds the connection.
std::expected<void, std::string> migrate_encryption_columns(db::Connection& conn);

// Encrypts in place every row of a protected column that holds text and
// has no nonce yet: the column gets the ciphertext and its nonce column the
// nonce. Only the protected (table, column) pairs are accepted; any other
// answers "not an encrypted column: <table>.<column>". Works in batches of
// a few hundred rows, each its own transaction (so the connection must not
// be inside one): after a failure the batches done stay encrypted, and
// running again with the same key completes the column. Updates fire the
// table's triggers, which (once migrated) take each encrypted segment out
// of the full-text index. Errors: "encrypt_plaintext prepare
// (<table>.<column>): <db error>", "encrypt_plaintext query (...)",
// "encrypt_plaintext update (...)", or encrypt_field's. The caller holds
// the connection.
std::expected<void, std::string> encrypt_plaintext_column(const db::EncryptionKey& key, db::Connection& conn,
                                                          std::string_view table, std::string_view column);

// What the application knows of field encryption, in the managed state.
struct FieldEncryption {
  // The key while encryption is on and its key is loaded; the same object
  // is shared with every connection that reads and writes the protected
  // columns (Connection::field_key), nothing copies its bytes. Once held it
  // stays until the process ends.
  std::shared_ptr<const db::EncryptionKey> key;
  // Encryption is on but start-up could not load its key (no system secret
  // store this time, or no item): encrypted text cannot be read and
  // protected writes are refused until a start that finds the key.
  bool key_missing = false;
  // Values left unreadable when a lost key was replaced by a new one
  // (start_new_field_key), as counted then; 0 when that never happened.
  int64_t unreadable = 0;
  // Stored text may still be plain (an encryption pass was interrupted or
  // failed, or has not run since start-up): the next pass is to run.
  bool pending = false;
  // An encryption pass is running, and how far it is (values encrypted of
  // those it found plain when it started).
  bool running = false;
  int64_t done = 0;
  int64_t total = 0;
};

// Managed state. Empty until start-up loads a key (load_field_encryption)
// or enable_encryption switches encryption on. For the pages, encryption
// is enabled exactly when it holds a key.
using EncryptionState = util::Guarded<FieldEncryption>;

// One step of an encryption pass, as the pages see it in the event
// "encryption://progress": phase "encrypting" (done of total values so
// far), "compacting" (rebuilding the search indexes and rewriting the
// file), then "finished" or "failed" (with the error text).
struct EncryptionProgress {
  std::string_view phase;
  int64_t done = 0;
  int64_t total = 0;
  std::string error;
};
inline constexpr std::string_view kEncryptionProgressEvent = "encryption://progress";
// {"phase", "done", "total"} and, for "failed", "error".
OrderedJson to_json(const EncryptionProgress& progress);
using EncryptionProgressFn = std::function<void(const EncryptionProgress&)>;

// Start-up, on the shared connection (held by the caller) once the columns
// are migrated: what the state starts with.
// - Encryption counts as on when the preference reads exactly "true". A
//   file where an older build was stopped part-way through turning it on
//   (ciphertext in the first four protected columns, the preference not
//   yet "true") is switched on here, so nothing plain is written beside
//   that ciphertext, and its pass is left pending.
// - When on, the key is loaded from the system secret store and put onto
//   the connection (install_field_key); the state is then pending, so that
//   finish_encryption completes whatever is still plain. When the key
//   cannot be loaded the state says key_missing: a failed read is logged as
//   the error "failed to load encryption key from Keychain: <error>", a
//   missing item as a warning. No key is ever created here.
FieldEncryption load_field_encryption(db::Connection& conn,
                                      const std::shared_ptr<pal::SecretStore>& secret_store =
                                          pal::libsecret_secret_store());

// Start-up, once the key is loaded from the system secret store: makes it
// the application's shared field key and puts it onto the connection (the
// shared one, which the caller holds under its lock), so the store's reads
// decrypt and its writes encrypt from then on. Takes no lock.
std::shared_ptr<const db::EncryptionKey> install_field_key(db::Connection& conn, db::EncryptionKey key);

// For a connection that a long-running writer or reader opens with
// init_db beside the shared one: gives it the state's key, so it encrypts
// what it writes and can read encrypted rows. Call it right after opening
// (and open a fresh connection per job): a connection attached while
// encryption was off stays without the key if encryption is turned on
// later, and then has its protected writes refused and fails on encrypted
// rows. Does nothing while the state is empty. Locks the state, so never
// call it while holding the shared connection's lock. A broken lock
// answers "poisoned lock: another task failed inside".
std::expected<void, std::string> attach_field_key(EncryptionState& state, db::Connection& conn);

// The key the state holds now (null while it holds none), for connections
// that take the key of the moment before each use (db::ReadConnection).
// A broken lock answers as attach_field_key's does.
std::expected<std::shared_ptr<const db::EncryptionKey>, std::string> current_field_key(EncryptionState& state);

// current_field_key of the state `state` gives when asked (no key while it
// gives none), as a db::ReadConnection takes it.
db::ReadConnection::KeySource field_key_source(std::function<EncryptionState*()> state);

// Turns encryption on, resumably:
// 1. gets the key: the stored one, or a new one stored first -- but while
//    the preference already reads "true" only the stored one ("the
//    field-encryption key is not in the system secret store" when it is
//    gone: a new key would leave the encrypted text unreadable);
// 2. migrates the nonce columns; sets encryption_enabled to "true" and
//    marks the pass pending (preference encryption_pending), in one
//    transaction; puts the key onto the shared connection and into the
//    state, so every write from here on encrypts; appends a
//    settings_changed audit record (resource "encryption", id
//    "field_level", details {"action":"enabled"}; a failed append is
//    logged only);
// 3. runs the encryption pass on a connection of its own to the same file
//    (with the key), never holding the shared connection: encrypts every
//    value still plain, batch by batch (a few hundred rows per
//    transaction, so other connections' writes wait one batch at most and
//    their reads not at all), reporting progress; then rebuilds the search
//    indexes without encrypted text, rewrites the file
//    (db::rewrite_store_file) and clears the pending mark. A store held
//    only in memory has no file to open again: there each step borrows the
//    shared connection.
// A process killed part-way leaves a file that says encryption is on,
// whose start-up finishes the pass (finish_encryption). A failed pass
// answers its error and leaves the state pending; calling again resumes.
// Succeeds at once, touching nothing, when the state holds a key and
// nothing is pending. A call while a pass runs answers "field encryption
// is already being turned on". Lock order: the state, then the shared
// connection; the connection is not held while the secret store is asked,
// and neither lock while progress is reported. A broken lock
// answers "poisoned lock: another task failed inside"; other errors are
// those of the failing step. Runs for as long as the pass takes: call it
// off the window's main thread.
std::expected<void, std::string> enable_encryption(
    EncryptionState& state, db::DbState& db,
    const std::shared_ptr<pal::SecretStore>& secret_store = pal::libsecret_secret_store(),
    const EncryptionProgressFn& progress = {});

// Start-up's background step: runs the encryption pass when the state
// holds the key and is pending (see enable_encryption, step 3); does
// nothing otherwise, or when a pass is already running. Progress is
// reported only when something was plain or the pending mark was set.
std::expected<void, std::string> finish_encryption(EncryptionState& state, db::DbState& db,
                                                   const EncryptionProgressFn& progress = {});

// The way on when the key is lost for good (encryption is on, the key
// could not be loaded at start-up and the system secret store has no item
// for it): a new key is made and stored, every value encrypted under the
// old one is marked as such (db::mark_lost_key_values: kept, and read as
// unreadable instead of failing every read), the new key goes onto the
// shared connection and into the state, and protected writes work again.
// The count of marked values is kept (preference
// "encryption_unreadable_values") and answered. A
// settings_changed audit record (resource "encryption", id "field_level",
// details {"action":"new_key","unreadable_values":N}) is appended; a failed
// append is logged only. When the item is back in the secret store, that
// key is loaded instead and nothing is marked (0). Errors: "the
// field-encryption key is not missing" (the state holds a key, or
// encryption is off: NotPermitted), the secret store's read error (an
// unreadable store never leads to a new key), "keychain store failed:
// <error>", or the store's error (its kind). A broken lock answers
// "poisoned lock: another task failed inside". Lock order: the state, then
// the shared connection.
std::expected<int64_t, CommandError> start_new_field_key(
    EncryptionState& state, db::DbState& db,
    const std::shared_ptr<pal::SecretStore>& secret_store = pal::libsecret_secret_store());

// True while the state holds a key; the preference is not consulted.
// A broken lock answers "poisoned lock: another task failed inside".
std::expected<bool, std::string> is_encryption_enabled(EncryptionState& state);

}  // namespace quil::security

// Page commands; none takes arguments. Errors are answered unchanged.
namespace quil::security::cmd {

// enable_encryption: security::enable_encryption; result null. Answered
// when the pass is done.
CommandResult enable_encryption(EncryptionState& state, db::DbState& db,
                                const std::shared_ptr<pal::SecretStore>& secret_store = pal::libsecret_secret_store(),
                                const EncryptionProgressFn& progress = {});

// start_new_encryption_key: security::start_new_field_key; result
// {"unreadable": the values marked unreadable}.
CommandResult start_new_encryption_key(EncryptionState& state, db::DbState& db,
                                       const std::shared_ptr<pal::SecretStore>& secret_store =
                                           pal::libsecret_secret_store());

// is_encryption_enabled: whether the state holds a key (boolean).
CommandResult is_encryption_enabled(EncryptionState& state);

// get_encryption_status: {"enabled": the state holds a key, "key_missing",
// "encrypting": a pass runs, "done", "total": its progress, "unreadable":
// values left unreadable by a lost key}.
CommandResult get_encryption_status(EncryptionState& state);

}  // namespace quil::security::cmd
