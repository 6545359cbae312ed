// The security module's page commands in the command table: the secret
// store (get_api_key_status, set_api_key, get_device_id; KeyManagerState),
// field encryption (enable_encryption, is_encryption_enabled,
// get_encryption_status; EncryptionState, and pal::Platform's secret store
// for the key's item), the security policy and compliance report, and the
// audit log reads. All are answered at once except enable_encryption,
// which runs on the task runtime and is answered when its pass is done,
// reporting progress to the pages as "encryption://progress" events.
#pragma once

#include "security/encryption.hpp"

namespace quil {
class CommandTable;
class EventSink;
}  // namespace quil

namespace quil::security {

// Sent to every listener and page after set_api_key stored a secret:
// {"name": <the secret's name>}, never its value.
inline constexpr std::string_view kKeySavedEvent = "secrets://key-saved";

void register_commands(CommandTable& table);

// Reports each step of an encryption pass to every page as the event
// "encryption://progress" (to_json(EncryptionProgress)). The sink (the
// application) must outlive the pass.
EncryptionProgressFn progress_events(EventSink& events);

}  // namespace quil::security
