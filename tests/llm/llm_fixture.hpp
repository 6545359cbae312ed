// Shared set-up of the language-model client suites: every variable the
// clients read cleared, HOME and the AWS credentials file private to the
// test, a secret store of the test's own and one loopback fake service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::llm::test {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

inline constexpr const char* kLlmVariables[] = {
    "LLM_BACKEND",           "ANTHROPIC_API_KEY",     "SONNET_MODEL_ID",
    "AWS_REGION",            "GEMINI_API_KEY",        "FALLBACK_LLM_PROVIDER",
    "OPENAI_API_KEY",        "QUIL_MEETING_NOTES_GPT_MODEL", "QUIL_MEETING_NOTES_GPT_EFFORT",
    "QUIL_ANTHROPIC_BASE_URL", "QUIL_BEDROCK_BASE_URL", "QUIL_GEMINI_BASE_URL",
    "QUIL_OPENAI_BASE_URL",  "AWS_ACCESS_KEY_ID",     "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",     "AWS_PROFILE"};

// A notes reply the notes reader accepts.
inline constexpr std::string_view kNotesJson = R"({"summary":"週次の定例","decisions":[{"content":"来週リリース"}]})";

class LlmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLlmVariables) env_.unset(name);
    env_.set("HOME", home_.path().string());
    env_.set("AWS_SHARED_CREDENTIALS_FILE", (home_.path() / "no-credentials").string());
  }

  // Points the clients built from the environment at the fake.
  void use_fake_for(const char* variable) { env_.set(variable, fake_.url()); }

  // The example AWS credentials in the environment.
  void set_aws_credentials() {
    auto credentials = testing::example_aws_credentials();
    env_.set("AWS_ACCESS_KEY_ID", credentials.access_key_id);
    env_.set("AWS_SECRET_ACCESS_KEY", credentials.secret_access_key);
  }

  // The only request the fake received, with its JSON body.
  FakeRequest only_request() const {
    auto requests = fake_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeRequest{} : requests.front();
  }
  static nlohmann::json body_of(const FakeRequest& request) { return nlohmann::json::parse(request.body); }

  testing::ScopedEnv env_;
  testing::TempDir home_;
  std::shared_ptr<pal::FakeSecretStore> system_store_ = std::make_shared<pal::FakeSecretStore>();
  security::KeyManager keychain_{system_store_, std::make_shared<security::SecretCache>()};
  FakeHttpServer fake_;
};

}  // namespace quil::llm::test
