// The language-model runtime: what the model-driven and analyst commands
// share, the store's file path (they open connections of their own) and the
// one provider registry of the process. Made at every start-up, with or
// without a language-model key: the commands that only need the store work
// without one. The registry looks the keys up at each call (the secret
// store, then the environment), so a key saved in 設定 > API キー serves the
// next call without a restart, and a call that needs a model and finds no
// key fails with NotConfigured naming it. Immutable, so it is shared without
// locking.
#pragma once

#include <memory>
#include <string>

#include "llm/provider.hpp"
#include "llm/registry.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::llm {

struct AppRuntime {
  std::string db_path;
  std::shared_ptr<const LlmRegistry> llm_registry;

  // The path and a live registry over keychain (LlmRegistry::from_keys).
  // Never fails.
  static AppRuntime with_keys(std::string db_path, const security::KeyManager& keychain);
};

}  // namespace quil::llm
