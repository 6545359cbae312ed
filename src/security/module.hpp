// The security module as the application assembles it (module/module.hpp).
#pragma once

#include "security/key_manager.hpp"
#include "module/module.hpp"

namespace quil::security {

module::Module descriptor();

// A key manager over the platform's secret store and the secret cache this
// start shares among all of them.
KeyManager startup_keys(module::StartupContext& c);

}  // namespace quil::security
