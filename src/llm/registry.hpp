// The providers of the process by quality tier: built once at start-up from
// the configured credentials, then read-only, so any number of threads may
// use it without locking.
//
// The Anthropic client (secret store or environment) is registered at Best,
// the Gemini client (environment) at Fast, each under its model id. Each
// tier's chain then gets the other tier's first provider as its fallback:
// with both, Best is [Anthropic, Gemini] and Fast [Gemini, Anthropic]; with
// one, both tiers hold that one. Balanced is never filled.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::llm {

class LlmRegistry {
 public:
  // Reads the configuration through the two clients' constructors. Fails
  // with AuthError "no LLM provider configured (need ANTHROPIC_API_KEY or
  // GEMINI_API_KEY)" when neither yields a client.
  static LlmResult<LlmRegistry> from_env(const security::KeyManager& keychain);

  // The same rules over given providers (absent: not configured).
  static LlmResult<LlmRegistry> from_providers(std::shared_ptr<LlmProvider> best, std::shared_ptr<LlmProvider> fast);

  // The tier's providers, preferred first; empty for a tier without a chain.
  std::vector<std::shared_ptr<LlmProvider>> chain_for(QualityTier tier) const;

  // Asks the tier's providers in chain order until one answers; the last
  // provider's error when none does, Other "no provider for this tier" when
  // the chain is empty.
  LlmResult<std::string> generate_text(QualityTier tier, std::string_view system_prompt, std::string_view user_message,
                                       std::optional<uint32_t> max_tokens) const;

 private:
  void add(QualityTier tier, std::shared_ptr<LlmProvider> provider);

  std::map<std::string, std::shared_ptr<LlmProvider>, std::less<>> providers_;
  std::map<QualityTier, std::vector<std::string>> chains_;
};

}  // namespace quil::llm
