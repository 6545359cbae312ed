// The key manager: every credential of the application (service API keys,
// the backend's address and key, the signed-in session, OAuth tokens, the
// device-sync key, the device id), each a text under a lower-case name such
// as "anthropic_api_key".
//
// Reading a secret tries, in this order:
//   1. the manager's cache (values found or set by this application);
//   2. the file ~/.quil/secrets.toml (HOME from the environment);
//   3. the system secret store, item service "com.quil.desktop.<name>",
//      account "com.quil.desktop";
//   4. the environment variable named like the secret in upper case.
// A value that is present but empty counts as absent everywhere. Hits in
// the file, the system store or the environment are cached; nothing found
// is ever copied into the file.
//
// Writing goes to the system secret store when one is available (and then
// drops any older line for the name from the file, which would otherwise
// shadow it); the file is the store of last resort, written only when no
// system store is available or the system store refused the value.
//
// secrets.toml is a list of key = value lines. The store writes
//   name = "value"
// with the value as a TOML basic string (\" \\ \b \t \n \f \r and \u00XX
// for other control characters), so every UTF-8 value reads back exactly,
// line breaks and white space at either end included. Such a line (white
// space on both sides of "=", then exactly one basic string) is decoded
// exactly; every other line (those of older builds, name="value" with only
// \" escaped, and hand-written ones) is read leniently: leading U+FEFF
// characters are dropped, white space is trimmed, "#" starts a comment,
// values may be bare or wrapped in double or single quotes, and \" stands
// for a double quote. Keys match ignoring ASCII case; "elevenlabs_api_key"
// also matches the keys "elevenlabs", "xi_api_key" and "xi-api-key". The
// file is created 0600 in a 0700 folder and replaced atomically (temporary
// file in the same folder, then rename); rewrites within the process are
// serialised, and other names' lines and comments are kept as they were.
// Only names of letters, digits, "_", "-" and "." are written to the file.
//
// The file is used only where no other user could have written it: it is
// never read or rewritten when its folder is writable by group or others
// or belongs to another user, or when the file is a symbolic link, not a
// regular file, not ours, or writable by others. Reading such a file logs
// "secrets.toml not read: <path>: <why>" (never a value) and goes on as
// without the file.
//
// Thread-safety: every operation may be called from any thread. Secret
// values never reach a log line.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "pal/secret_store.hpp"
#include "pal/services.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace quil::security {

// The system store account of every item and the prefix of its service name.
inline constexpr std::string_view kSecretStoreAccount = "com.quil.desktop";
inline constexpr std::string_view kDeviceIdName = "quil_device_id";

// Secret name -> value. Start-up creates one per application and every
// manager of that application shares it; it is never cleared.
using SecretCache = util::Guarded<std::map<std::string, std::string, std::less<>>>;

// $HOME/.quil/secrets.toml; nullopt when HOME is unset, empty or not UTF-8.
std::optional<std::filesystem::path> secrets_path();

// Where set_key puts a value now: the system secret store when one answers,
// otherwise secrets.toml at path, otherwise nowhere (no HOME).
struct KeyLocation {
  enum class Kind { SystemStore, File, None };
  Kind kind = Kind::None;
  std::optional<std::filesystem::path> path;  // the file, for Kind::File
};

class KeyManager {
 public:
  // Over the desktop's secret store, with the application's cache. Cheap.
  KeyManager(std::shared_ptr<pal::SecretStore> secret_store, std::shared_ptr<SecretCache> cache);

  const std::string& account() const { return account_; }

  // The value, nullopt when no place holds a non-empty value. The only
  // error is a broken cache lock: "keychain lock error: <lock failure>".
  // Failures of the file or the system store are logged and passed over.
  std::expected<std::optional<std::string>, std::string> get_key(std::string_view name) const;

  // Stores the value (see above) and caches it. Fails when neither the
  // system store nor the file takes the value ("the secret <name> was not
  // stored: <the file's reason>", e.g. a name the file cannot hold, a value
  // that is not UTF-8, HOME unset, an unsafe folder), and on a broken cache
  // lock. A failed value is not cached.
  std::expected<void, std::string> set_key(std::string_view name, std::string_view value) const;

  // Where set_key would put a value now. May probe the system store once
  // (up to its probe timeout).
  KeyLocation storage() const;

  // Removes the name from the file, the system store and the cache. Fails
  // only on a broken cache lock.
  std::expected<void, std::string> delete_key(std::string_view name) const;

  // Moves the variable's value into the system store under secret_name:
  // true when the variable held a value, false when it is unset, empty or
  // not UTF-8. Without a usable system store the value is kept in the cache
  // for this process only (the variable is read again at every start), so
  // the secret never lands in the file in clear. Errors as set_key.
  std::expected<bool, std::string> migrate_from_env(std::string_view secret_name, std::string_view variable) const;

  // This installation's id: the stored "quil_device_id" trimmed, or a new
  // lower-case UUID v4 stored on first use (and in place of a blank one).
  std::expected<std::string, std::string> get_or_create_device_id() const;

 private:
  enum class StoredIn { SystemStore, File, CacheOnly };
  // Where the value went; with file_allowed, an error (the file's reason)
  // when it went nowhere.
  std::expected<StoredIn, std::string> store(std::string_view name, std::string_view value, bool file_allowed) const;
  std::optional<std::string> from_file(std::string_view name) const;
  std::optional<std::string> from_system_store(std::string_view name) const;
  std::string service_of(std::string_view name) const;

  std::string account_;
  std::shared_ptr<pal::SecretStore> secret_store_;
  std::shared_ptr<SecretCache> cache_;
};

// The key of an outside service, looked up the one way every feature does:
// the secret store first (what 設定 > API キー saved: the cache,
// secrets.toml, the system store), then the environment variable named like
// the secret in upper case ("gemini_api_key": GEMINI_API_KEY). Without a
// manager (keys null) only the variable is read. nullopt when no place holds
// a non-empty value; a broken cache lock is logged (never a value) and
// passed over to the variable. Any thread.
std::optional<std::string> service_key(const KeyManager* keys, std::string_view name);

// The error of a feature that found no key under name: "<VARIABLE> is
// empty" when the variable is set but empty, else "<VARIABLE> not set".
std::string missing_service_key_error(std::string_view name);

// Start-up step: migrate_from_env for DEEPGRAM_API_KEY, ANTHROPIC_API_KEY,
// OPENAI_API_KEY, SUPABASE_URL, SUPABASE_ANON_KEY and SONIOX_API_KEY, in
// that order, into the lower-case secret of the same name. Each result is
// logged; a failure never stops the next pair.
void migrate_env_secrets(const KeyManager& manager);

// Managed state: the manager the commands borrow for one call.
using KeyManagerState = util::Guarded<KeyManager>;

// The platform's secure storage over a key manager, under the same names.
// Errors of the manager (only a broken cache lock) become Platform errors
// carrying their text; has() answers false for them as for a missing secret.
class KeyManagerStorage : public pal::SecureStorage {
 public:
  explicit KeyManagerStorage(KeyManager manager) : manager_(std::move(manager)) {}
  pal::PalResult<std::optional<std::string>> get(std::string_view name) override;
  pal::PalResult<void> set(std::string_view name, std::string_view value) override;
  pal::PalResult<void> remove(std::string_view name) override;
  bool has(std::string_view name) override;

 private:
  KeyManager manager_;
};

}  // namespace quil::security

// Page commands. A broken KeyManagerState lock answers
// "poisoned lock: another task failed inside".
namespace quil::security::cmd {

// get_api_key_status {name}: true when get_key finds a value.
CommandResult get_api_key_status(KeyManagerState& keys, std::string_view name);

// set_api_key {name, value}: stores the secret and appends a
// settings_changed audit record (resource "api_key", id the name) when the
// shared connection is usable; a failed audit is logged only. Result null;
// set_key's error (nothing audited) when no store took the value.
CommandResult set_api_key(KeyManagerState& keys, db::DbState& db, std::string_view name, std::string_view value);

// delete_api_key {name}: removes the secret from every place it is kept
// (file, system store, cache) and appends a settings_changed audit record
// ({"action":"api_key_removed"}). Result null. A value the environment
// still supplies is read again afterwards; the page says so.
CommandResult delete_api_key(KeyManagerState& keys, db::DbState& db, std::string_view name);

// get_api_key_storage {}: where set_api_key keeps keys now, for the
// settings page: {"store": "system" | "file" | "none", "path": the
// secrets.toml path for "file", otherwise null}.
CommandResult get_api_key_storage(KeyManagerState& keys);

// get_device_id {}: this installation's device id (text).
CommandResult get_device_id(KeyManagerState& keys);

}  // namespace quil::security::cmd
