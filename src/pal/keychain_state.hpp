// Managed state: the system secret store itself, for the commands that use
// it directly rather than through the secret-name manager (the
// field-encryption key is kept there under an item of its own).
//
// Start-up registers the process's back-end (pal::libsecret_keychain());
// tests and the headless program register a pal::FakeKeychain, so no
// command reaches for the desktop's store on its own.
#pragma once

#include <memory>

#include "pal/keychain.hpp"

namespace quil::pal {

struct SystemKeychainState {
  std::shared_ptr<SystemKeychain> keychain;
};

}  // namespace quil::pal
