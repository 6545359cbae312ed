// The security module's page commands in the command table: the secret
// store (get_api_key_status, set_api_key, get_device_id; KeychainState),
// field encryption (enable_encryption, is_encryption_enabled;
// EncryptionState, and pal::SystemKeychainState for the key's item), the
// security policy and compliance report, and the audit log reads. All are
// answered at once.
#pragma once

namespace quil::shell {
class CommandTable;
}

namespace quil::security {

void register_commands(shell::CommandTable& table);

}  // namespace quil::security
