#include "llm/runtime.hpp"

namespace quil::llm {

AppRuntime AppRuntime::with_keys(std::string db_path, const security::KeyManager& keychain) {
  return AppRuntime{std::move(db_path), std::make_shared<const LlmRegistry>(LlmRegistry::from_keys(keychain))};
}

}  // namespace quil::llm
