#include "llm/registry.hpp"

#include <gtest/gtest.h>

#include "llm/runtime.hpp"
#include "llm_fixture.hpp"

namespace quil::llm::test {
namespace {

using nlohmann::json;

std::vector<std::string> names(const std::vector<std::shared_ptr<LlmProvider>>& chain) {
  std::vector<std::string> out;
  for (const auto& provider : chain) out.push_back(provider->model_id());
  return out;
}

struct ChainCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<std::string> best;
  std::vector<std::string> fast;
};

class RegistryTest : public LlmServiceTest {};

TEST_F(RegistryTest, TierChainsWithCrossFill) {
  const ChainCase cases[] = {
      {"both", {{"ANTHROPIC_API_KEY", "a"}, {"GEMINI_API_KEY", "g"}},
       {"claude-sonnet-4-6", "gemini-2.5-flash"}, {"gemini-2.5-flash", "claude-sonnet-4-6"}},
      {"anthropic only", {{"ANTHROPIC_API_KEY", "a"}}, {"claude-sonnet-4-6"}, {"claude-sonnet-4-6"}},
      {"gemini only", {{"GEMINI_API_KEY", "g"}}, {"gemini-2.5-flash"}, {"gemini-2.5-flash"}},
      {"custom model names", {{"ANTHROPIC_API_KEY", "a"}, {"SONNET_MODEL_ID", "claude-custom"},
                              {"GEMINI_API_KEY", "g"}, {"FALLBACK_LLM_PROVIDER", "google/gemini-2.5-pro"}},
       {"claude-custom", "gemini-2.5-pro"}, {"gemini-2.5-pro", "claude-custom"}},
      {"bedrock needs no key", {{"LLM_BACKEND", "bedrock"}},
       {"anthropic.claude-sonnet-4-6-20250514-v1:0"}, {"anthropic.claude-sonnet-4-6-20250514-v1:0"}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    // A manager of its own: the store caches what it found in the environment.
    security::KeyManager keychain(system_store_, std::make_shared<security::SecretCache>());
    auto registry = LlmRegistry::from_env(keychain);
    ASSERT_TRUE(registry) << c.name << ": " << registry.error().message();
    EXPECT_EQ(names(registry->chain_for(QualityTier::Best)), c.best) << c.name;
    EXPECT_EQ(names(registry->chain_for(QualityTier::Fast)), c.fast) << c.name;
    EXPECT_TRUE(registry->chain_for(QualityTier::Balanced).empty()) << c.name;
  }
}

TEST_F(RegistryTest, NothingConfiguredIsAnAuthError) {
  auto registry = LlmRegistry::from_env(keychain_);
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().kind, LlmError::Kind::AuthError);
  EXPECT_EQ(registry.error().message(), "auth error: no LLM provider configured (need ANTHROPIC_API_KEY or GEMINI_API_KEY)");

  // A client whose address cannot be used is not registered as a working one.
  env_.set("GEMINI_API_KEY", "g");
  env_.set("QUIL_GEMINI_BASE_URL", "http://198.51.100.7");
  EXPECT_FALSE(LlmRegistry::from_env(keychain_));
}

TEST_F(RegistryTest, TheStoredAnthropicKeyCountsAndTheProvidersAreShared) {
  ASSERT_TRUE(keychain_.set_key("anthropic_api_key", "stored"));
  auto registry = LlmRegistry::from_env(keychain_);
  ASSERT_TRUE(registry);
  auto best = registry->chain_for(QualityTier::Best);
  auto fast = registry->chain_for(QualityTier::Fast);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0], fast[0]);  // one provider object behind both tiers
  EXPECT_EQ(best[0]->provider_name(), "anthropic");
  EXPECT_EQ(best[0]->quality_tier(), QualityTier::Best);
}

TEST_F(RegistryTest, ProvidersAreTriedInChainOrderUntilOneAnswers) {
  FakeHttpServer gemini;
  env_.set("ANTHROPIC_API_KEY", "a");
  env_.set("GEMINI_API_KEY", "g");
  use_fake_for("QUIL_ANTHROPIC_BASE_URL");
  env_.set("QUIL_GEMINI_BASE_URL", gemini.url());
  fake_.on("POST", "/v1/messages", FakeResponse{.status = 529, .body = testing::anthropic_error("Overloaded")});
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
            FakeResponse{.body = testing::gemini_reply(json::array({{{"text", "from gemini"}}}))});
  auto registry = LlmRegistry::from_env(keychain_);
  ASSERT_TRUE(registry);

  auto text = registry->generate_text(QualityTier::Best, "s", "u", std::nullopt);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "from gemini");
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(gemini.requests().size(), 1u);

  // Fast asks Gemini first and stops there.
  ASSERT_TRUE(registry->generate_text(QualityTier::Fast, "s", "u", std::nullopt));
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(gemini.requests().size(), 2u);

  // When every provider fails, the last one's error comes back.
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", FakeResponse{.status = 429, .body = "{}"});
  auto failed = registry->generate_text(QualityTier::Best, "s", "u", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rate limited");
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(registry->generate_text(QualityTier::Balanced, "s", "u", std::nullopt).error().message(),
            "no provider for this tier");
}

TEST_F(RegistryTest, UnderBedrockTheBestTiersFirstProviderAnswersText) {
  env_.set("LLM_BACKEND", "bedrock");
  env_.set("GEMINI_API_KEY", "g");
  use_fake_for("QUIL_BEDROCK_BASE_URL");
  set_aws_credentials();
  fake_.on("POST", "/model/anthropic.claude-sonnet-4-6-20250514-v1:0/converse",
           testing::signed_by(testing::example_aws_credentials(), "ap-northeast-1", {.body = testing::bedrock_reply("ok")}));
  auto registry = LlmRegistry::from_env(keychain_);
  ASSERT_TRUE(registry);
  auto first = registry->chain_for(QualityTier::Best).front();
  EXPECT_EQ(first->model_id(), "anthropic.claude-sonnet-4-6-20250514-v1:0");
  auto text = first->generate_text("s", "u", std::nullopt);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "ok");
}

TEST_F(RegistryTest, RuntimeIsMadeWithoutAKeyAndAKeySavedLaterServesItsNextCall) {
  use_fake_for("QUIL_GEMINI_BASE_URL");
  fake_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
           FakeResponse{.body = testing::gemini_reply(json::array({{{"text", "from the saved key"}}}))});
  const AppRuntime runtime = AppRuntime::with_keys("/data/quil.db", keychain_);
  EXPECT_EQ(runtime.db_path, "/data/quil.db");
  AppRuntime copy = runtime;
  EXPECT_EQ(copy.llm_registry, runtime.llm_registry);

  // No key yet: nothing in the tiers, and a call says which keys would do.
  EXPECT_TRUE(runtime.llm_registry->chain_for(QualityTier::Fast).empty());
  auto refused = runtime.llm_registry->generate_text(QualityTier::Fast, "s", "u", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LlmError::Kind::NotConfigured);
  EXPECT_EQ(error_kind(refused.error()), ErrorKind::NotConfigured);
  EXPECT_EQ(refused.error().message(), kNoModelKeyText);
  EXPECT_TRUE(fake_.requests().empty());

  // The key 設定 saves through the same store serves the very next call.
  ASSERT_TRUE(keychain_.set_key("gemini_api_key", "saved-later"));
  EXPECT_EQ(names(runtime.llm_registry->chain_for(QualityTier::Best)), std::vector<std::string>{"gemini-2.5-flash"});
  auto text = runtime.llm_registry->generate_text(QualityTier::Best, "s", "u", std::nullopt);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "from the saved key");
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].header("x-goog-api-key"), "saved-later");

  // And a removed one stops serving.
  ASSERT_TRUE(keychain_.delete_key("gemini_api_key"));
  EXPECT_EQ(runtime.llm_registry->generate_text(QualityTier::Fast, "s", "u", std::nullopt).error().kind,
            LlmError::Kind::NotConfigured);
}

}  // namespace
}  // namespace quil::llm::test
