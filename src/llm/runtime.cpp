#include "llm/runtime.hpp"

namespace quil::llm {

LlmResult<AppRuntime> AppRuntime::from_env(std::string db_path, const security::KeyManager& keychain) {
  auto registry = LlmRegistry::from_env(keychain);
  if (!registry) return std::unexpected(std::move(registry.error()));
  return AppRuntime{std::move(db_path), std::make_shared<const LlmRegistry>(std::move(*registry))};
}

}  // namespace quil::llm
