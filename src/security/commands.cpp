#include "security/commands.hpp"

#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "command/command.hpp"
#include "command/events.hpp"
#include "db/db.hpp"
#include "pal/platform.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/policy.hpp"

namespace quil::security {
namespace {

using Text = std::optional<std::string>;

db::DbState& store(const CallContext& c) { return c.state<db::DbState>("state"); }

// The compliance report states whether field encryption is actually on,
// which is whether the key is loaded; without the state no key ever was.
std::expected<bool, std::string> encryption_on(const CallContext& c) {
  auto* state = c.try_state<EncryptionState>();
  if (state == nullptr) return false;
  return is_encryption_enabled(*state);
}

}  // namespace

EncryptionProgressFn progress_events(EventSink& events) {
  return [&events](const EncryptionProgress& progress) {
    events.emit(std::string(kEncryptionProgressEvent), to_json(progress));
  };
}

namespace {

// The secret store's keys and the device id.
void register_secret_store_commands(CommandTable& table) {
  table.at_once("get_api_key_status", kSecrets, [](CallContext& c) {
    auto& keychain = c.state<KeyManagerState>("keychain");
    auto name = c.arg<std::string>("name");
    return cmd::get_api_key_status(keychain, name);
  });
  table.at_once("set_api_key", kSecrets | kAudit, [](CallContext& c) {
    auto& keychain = c.state<KeyManagerState>("keychain");
    auto& state = store(c);
    auto [name, value] = c.args<std::string, std::string>("name", "value");
    auto saved = cmd::set_api_key(keychain, state, name, value);
    // What waits for a key (the embedding back-fill) hears of it; the value never travels.
    if (saved) c.events().emit(std::string(kKeySavedEvent), nlohmann::json{{"name", name}});
    return saved;
  });
  table.at_once("delete_api_key", kSecrets | kAudit, [](CallContext& c) {
    auto& keychain = c.state<KeyManagerState>("keychain");
    auto& state = store(c);
    return cmd::delete_api_key(keychain, state, c.arg<std::string>("name"));
  });
  table.when_done("get_api_key_storage", kSecrets,
                  [](CallContext& c) { return cmd::get_api_key_storage(c.state<KeyManagerState>("keychain")); });
  table.at_once("get_device_id", kSecrets,
                [](CallContext& c) { return cmd::get_device_id(c.state<KeyManagerState>("keychain")); });
}

// Field encryption: switching it on, a new key, its state.
void register_field_encryption_commands(CommandTable& table) {
  table.when_done("enable_encryption", kStore | kAudit | kSecrets, [](CallContext& c) {
    auto& encryption = c.state<EncryptionState>("encryption");
    auto& state = store(c);
    auto& platform = c.state<pal::Platform>("system_keychain");
    return cmd::enable_encryption(encryption, state, platform.secret_store, progress_events(c.events()));
  });
  table.when_done("start_new_encryption_key", kStore | kAudit | kSecrets, [](CallContext& c) {
    auto& encryption = c.state<EncryptionState>("encryption");
    auto& state = store(c);
    auto& platform = c.state<pal::Platform>("system_keychain");
    return cmd::start_new_encryption_key(encryption, state, platform.secret_store);
  });
  table.at_once("is_encryption_enabled", kSecrets,
                [](CallContext& c) { return cmd::is_encryption_enabled(c.state<EncryptionState>("encryption")); });
  table.at_once("get_encryption_status", kSecrets,
                [](CallContext& c) { return cmd::get_encryption_status(c.state<EncryptionState>("encryption")); });
}

// The security policy, compliance and the audit log.
void register_policy_audit_commands(CommandTable& table) {
  table.at_once("get_security_policy", kStore, [](CallContext& c) { return cmd::get_security_policy(store(c)); });
  table.at_once("update_security_policy", kStore | kAudit, [](CallContext& c) {
    auto& state = store(c);
    auto policy = c.arg_with("policy", security_policy_from_json);
    return cmd::update_security_policy(state, policy);
  });
  table.at_once("check_compliance_status", kStore | kAudit | kSecrets, [](CallContext& c) -> CommandResult {
    auto& state = store(c);
    auto encrypted = encryption_on(c);
    if (!encrypted) return std::unexpected(encrypted.error());
    return cmd::check_compliance_status(state, *encrypted);
  });
  table.at_once("cmd_get_audit_log", kStore | kAudit, [](CallContext& c) {
    auto& state = store(c);
    audit::AuditFilters filters;
    filters.user_id = c.arg<Text>("userId");
    filters.action = c.arg<Text>("action");
    filters.date_from = c.arg<Text>("dateFrom");
    filters.date_to = c.arg<Text>("dateTo");
    filters.limit = c.arg<std::optional<int64_t>>("limit");
    filters.offset = c.arg<std::optional<int64_t>>("offset");
    return audit::cmd::cmd_get_audit_log(state, filters);
  });
  table.at_once("cmd_export_audit_log", kStore | kAudit, [](CallContext& c) {
    auto& state = store(c);
    auto format = c.arg<std::string>("format");
    audit::AuditFilters filters;
    filters.user_id = c.arg<Text>("userId");
    filters.action = c.arg<Text>("action");
    filters.date_from = c.arg<Text>("dateFrom");
    filters.date_to = c.arg<Text>("dateTo");
    return audit::cmd::cmd_export_audit_log(state, format, filters);
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_secret_store_commands(table);
  register_field_encryption_commands(table);
  register_policy_audit_commands(table);
}

}  // namespace quil::security
