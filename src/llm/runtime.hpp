// The language-model runtime: what the model-driven commands share, the
// store's file path (they open connections of their own) and the one
// provider registry of the process. Built once at start-up and managed
// only when a registry could be built; immutable, so it is shared without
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

  // The registry's error unchanged when it cannot be built.
  static LlmResult<AppRuntime> from_env(std::string db_path, const security::KeyManager& keychain);
};

}  // namespace quil::llm
