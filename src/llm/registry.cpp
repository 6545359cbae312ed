#include "llm/registry.hpp"

#include "llm/gemini.hpp"
#include "llm/sonnet.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::llm {

LlmRegistry::Tiers LlmRegistry::tiers_of(std::shared_ptr<LlmProvider> best, std::shared_ptr<LlmProvider> fast) {
  Tiers tiers;
  auto add = [&tiers](QualityTier tier, std::shared_ptr<LlmProvider> provider) {
    std::string name = provider->model_id();
    tiers.providers[name] = std::move(provider);
    tiers.chains[tier].push_back(std::move(name));
  };
  if (best) add(QualityTier::Best, std::move(best));
  if (fast) add(QualityTier::Fast, std::move(fast));
  auto first_of = [&tiers](QualityTier tier) -> std::optional<std::string> {
    auto chain = tiers.chains.find(tier);
    if (chain == tiers.chains.end() || chain->second.empty()) return std::nullopt;
    return chain->second.front();
  };
  std::optional<std::string> first_fast = first_of(QualityTier::Fast);
  std::optional<std::string> first_best = first_of(QualityTier::Best);
  if (first_fast) tiers.chains[QualityTier::Best].push_back(*first_fast);
  if (first_best) tiers.chains[QualityTier::Fast].push_back(*first_best);
  return tiers;
}

namespace {

std::pair<std::shared_ptr<LlmProvider>, std::shared_ptr<LlmProvider>> registry_configured_providers(
    const security::KeyManager& keychain) {
  std::shared_ptr<LlmProvider> best;
  std::shared_ptr<LlmProvider> fast;
  if (auto sonnet = SonnetClient::from_keychain_or_env(keychain)) best = std::make_shared<SonnetClient>(std::move(*sonnet));
  if (auto gemini = GeminiClient::from_keychain_or_env(keychain)) fast = std::make_shared<GeminiClient>(std::move(*gemini));
  return {std::move(best), std::move(fast)};
}

}  // namespace

LlmResult<LlmRegistry> LlmRegistry::from_providers(std::shared_ptr<LlmProvider> best, std::shared_ptr<LlmProvider> fast) {
  LlmRegistry registry;
  registry.fixed_ = tiers_of(std::move(best), std::move(fast));
  if (registry.fixed_.providers.empty()) {
    return std::unexpected(LlmError::auth("no LLM provider configured (need ANTHROPIC_API_KEY or GEMINI_API_KEY)"));
  }
  return registry;
}

LlmResult<LlmRegistry> LlmRegistry::from_env(const security::KeyManager& keychain) {
  auto [best, fast] = registry_configured_providers(keychain);
  return from_providers(std::move(best), std::move(fast));
}

LlmRegistry LlmRegistry::from_keys(const security::KeyManager& keychain) {
  LlmRegistry registry;
  registry.live_ = [keychain] {
    auto [best, fast] = registry_configured_providers(keychain);
    return tiers_of(std::move(best), std::move(fast));
  };
  return registry;
}

LlmRegistry::Tiers LlmRegistry::current() const { return live_ ? live_() : fixed_; }

namespace {

template <class Tiers>
std::vector<std::shared_ptr<LlmProvider>> registry_chain_in(const Tiers& tiers, QualityTier tier) {
  std::vector<std::shared_ptr<LlmProvider>> out;
  auto chain = tiers.chains.find(tier);
  if (chain == tiers.chains.end()) return out;
  for (const std::string& name : chain->second) {
    if (auto provider = tiers.providers.find(name); provider != tiers.providers.end()) out.push_back(provider->second);
  }
  return out;
}

}  // namespace

std::vector<std::shared_ptr<LlmProvider>> LlmRegistry::chain_for(QualityTier tier) const {
  return registry_chain_in(current(), tier);
}

LlmResult<std::string> LlmRegistry::generate_text(QualityTier tier, std::string_view system_prompt,
                                                  std::string_view user_message,
                                                  std::optional<uint32_t> max_tokens) const {
  const Tiers tiers = current();
  if (tiers.providers.empty()) {
    return std::unexpected(LlmError::not_configured(std::string(kNoModelKeyText)));
  }
  LlmError last = LlmError::other("no provider for this tier");
  for (const auto& provider : registry_chain_in(tiers, tier)) {
    auto text = provider->generate_text(system_prompt, user_message, max_tokens);
    if (text) return text;
    util::logger("quil::llm")->warn("{} failed, trying the next provider: {}", provider->provider_name(),
                                    text.error().message());
    last = std::move(text.error());
  }
  return std::unexpected(std::move(last));
}

}  // namespace quil::llm
