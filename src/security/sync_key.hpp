// Whether this installation holds a device-sync encryption key.
#pragma once

#include "security/key_manager.hpp"

namespace quil::security {

// True when the secret quil_sync_key holds text that is not blank. A missing
// secret or any failure of the secret store reads as false. Never writes.
bool sync_key_exists(const security::KeyManager& keys);

}  // namespace quil::security
