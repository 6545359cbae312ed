// The providers of the process by quality tier. A registry is either fixed
// (from_env, from_providers: the providers found when it was made) or live
// (from_keys: the providers are looked up again at every call, so a key
// saved in 設定 > API キー serves the next call and a removed one stops
// serving). Either way it is read-only once made, so any number of threads
// may use it without locking.
//
// The Anthropic client (secret store or environment) is registered at Best,
// the Gemini client (environment) at Fast, each under its model id. Each
// tier's chain then gets the other tier's first provider as its fallback:
// with both, Best is [Anthropic, Gemini] and Fast [Gemini, Anthropic]; with
// one, both tiers hold that one. Balanced is never filled.
#pragma once

#include <functional>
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

// What a model call answers when no language-model key is set at all.
inline constexpr std::string_view kNoModelKeyText =
    "Anthropic または Gemini の API キーが設定されていません。設定 > API キー で登録してください。";

class LlmRegistry {
 public:
  // Reads the configuration through the two clients' constructors. Fails
  // with AuthError "no LLM provider configured (need ANTHROPIC_API_KEY or
  // GEMINI_API_KEY)" when neither yields a client.
  static LlmResult<LlmRegistry> from_env(const security::KeyManager& keychain);

  // The same rules over given providers (absent: not configured).
  static LlmResult<LlmRegistry> from_providers(std::shared_ptr<LlmProvider> best, std::shared_ptr<LlmProvider> fast);

  // A live registry over the secret store (then the environment): never
  // fails; with no key at the time of a call, chain_for is empty and
  // generate_text fails with NotConfigured kNoModelKeyText.
  static LlmRegistry from_keys(const security::KeyManager& keychain);

  // The tier's providers, preferred first; empty for a tier without a chain.
  std::vector<std::shared_ptr<LlmProvider>> chain_for(QualityTier tier) const;

  // Asks the tier's providers in chain order until one answers; the last
  // provider's error when none does, Other "no provider for this tier" when
  // the chain is empty, and NotConfigured kNoModelKeyText when no provider
  // is configured at all.
  LlmResult<std::string> generate_text(QualityTier tier, std::string_view system_prompt, std::string_view user_message,
                                       std::optional<uint32_t> max_tokens) const;

 private:
  struct Tiers {
    std::map<std::string, std::shared_ptr<LlmProvider>, std::less<>> providers;
    std::map<QualityTier, std::vector<std::string>> chains;
  };
  static Tiers tiers_of(std::shared_ptr<LlmProvider> best, std::shared_ptr<LlmProvider> fast);
  // The fixed tiers, or the live ones of this moment.
  Tiers current() const;

  Tiers fixed_;
  std::function<Tiers()> live_;
};

}  // namespace quil::llm
