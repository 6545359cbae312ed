#include "llm/registry.hpp"

#include "llm/gemini.hpp"
#include "llm/sonnet.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::llm {

void LlmRegistry::add(QualityTier tier, std::shared_ptr<LlmProvider> provider) {
  std::string name = provider->model_id();
  providers_[name] = std::move(provider);
  chains_[tier].push_back(std::move(name));
}

LlmResult<LlmRegistry> LlmRegistry::from_providers(std::shared_ptr<LlmProvider> best, std::shared_ptr<LlmProvider> fast) {
  LlmRegistry registry;
  if (best) registry.add(QualityTier::Best, std::move(best));
  if (fast) registry.add(QualityTier::Fast, std::move(fast));
  if (!registry.chains_.empty()) {
    auto first_of = [&registry](QualityTier tier) -> std::optional<std::string> {
      auto chain = registry.chains_.find(tier);
      if (chain == registry.chains_.end() || chain->second.empty()) return std::nullopt;
      return chain->second.front();
    };
    std::optional<std::string> first_fast = first_of(QualityTier::Fast);
    std::optional<std::string> first_best = first_of(QualityTier::Best);
    if (first_fast) registry.chains_[QualityTier::Best].push_back(*first_fast);
    if (first_best) registry.chains_[QualityTier::Fast].push_back(*first_best);
  }
  if (registry.providers_.empty()) {
    return std::unexpected(LlmError::auth("no LLM provider configured (need ANTHROPIC_API_KEY or GEMINI_API_KEY)"));
  }
  return registry;
}

LlmResult<LlmRegistry> LlmRegistry::from_env(const security::KeyManager& keychain) {
  std::shared_ptr<LlmProvider> best;
  std::shared_ptr<LlmProvider> fast;
  if (auto sonnet = SonnetClient::from_keychain_or_env(keychain)) best = std::make_shared<SonnetClient>(std::move(*sonnet));
  if (auto gemini = GeminiClient::from_keychain_or_env(keychain)) fast = std::make_shared<GeminiClient>(std::move(*gemini));
  return from_providers(std::move(best), std::move(fast));
}


std::vector<std::shared_ptr<LlmProvider>> LlmRegistry::chain_for(QualityTier tier) const {
  std::vector<std::shared_ptr<LlmProvider>> out;
  auto chain = chains_.find(tier);
  if (chain == chains_.end()) return out;
  for (const std::string& name : chain->second) {
    if (auto provider = providers_.find(name); provider != providers_.end()) out.push_back(provider->second);
  }
  return out;
}

LlmResult<std::string> LlmRegistry::generate_text(QualityTier tier, std::string_view system_prompt,
                                                  std::string_view user_message,
                                                  std::optional<uint32_t> max_tokens) const {
  LlmError last = LlmError::other("no provider for this tier");
  for (const auto& provider : chain_for(tier)) {
    auto text = provider->generate_text(system_prompt, user_message, max_tokens);
    if (text) return text;
    util::logger("quil::llm")->warn("{} failed, trying the next provider: {}", provider->provider_name(),
                                    text.error().message());
    last = std::move(text.error());
  }
  return std::unexpected(std::move(last));
}

}  // namespace quil::llm
