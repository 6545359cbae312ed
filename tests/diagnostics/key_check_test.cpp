#include "diagnostics/key_check.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::diagnostics {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

struct ServiceCase {
  const char* key_name;
  const char* base_variable;
  const char* path;
  const char* header;
  const char* header_value;  // for the key "k-123"
};

const ServiceCase kServices[] = {
    {"elevenlabs_api_key", "QUIL_ELEVENLABS_BASE_URL", "/v1/user", "xi-api-key", "k-123"},
    {"openai_api_key", "QUIL_OPENAI_BASE_URL", "/v1/models", "Authorization", "Bearer k-123"},
    {"gemini_api_key", "QUIL_GEMINI_BASE_URL", "/v1beta/models", "x-goog-api-key", "k-123"},
    {"anthropic_api_key", "QUIL_ANTHROPIC_BASE_URL", "/v1/models", "x-api-key", "k-123"},
    {"soniox_api_key", "QUIL_SONIOX_BASE_URL", "/v1/models", "Authorization", "Bearer k-123"},
};

TEST(KeyCheck, EachKeyIsAskedOfItsOwnServiceInAHeader) {
  for (const auto& s : kServices) {
    FakeHttpServer service;
    service.on("GET", s.path, FakeResponse{.body = "{}"});
    quil::testing::ScopedEnv env;
    env.set(s.base_variable, service.url());
    auto checked = check_api_key(s.key_name, std::string("k-123"));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_TRUE(checked->ok) << s.key_name << ": " << checked->message;
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << s.key_name;
    const auto& request = requests[0];
    EXPECT_EQ(request.header(s.header), s.header_value) << s.key_name;
    EXPECT_EQ(request.target.find("k-123"), std::string::npos) << "the key travelled in the address";
  }
}

TEST(KeyCheck, WhatTheServiceAnswersIsToldInJapanese) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: nobody listens
    std::optional<std::string> key;
    bool ok;
    const char* says;
  } cases[] = {
      {"accepted", 200, "k-123", true, "キーは有効です"},
      {"wrong key", 401, "k-bad", false, "キーを受け付けませんでした"},
      {"refused key", 403, "k-bad", false, "キーを受け付けませんでした"},
      {"rate limited", 429, "k-123", false, "利用上限"},
      {"service down", 503, "k-123", false, "一時的に利用できません (HTTP 503)"},
      {"no key saved", 200, std::nullopt, false, "キーが設定されていません"},
      {"nobody listens", std::nullopt, "k-123", false, "接続できませんでした"},
  };
  for (const auto& c : cases) {
    auto service = std::make_unique<FakeHttpServer>();
    const std::string url = service->url();
    if (c.status) {
      service->on("GET", "/v1/models", FakeResponse{.status = *c.status, .body = "{}"});
    } else {
      service.reset();
    }
    quil::testing::ScopedEnv env;
    env.set("QUIL_OPENAI_BASE_URL", url);
    auto checked = check_api_key("openai_api_key", c.key);
    ASSERT_TRUE(checked.has_value()) << c.name;
    EXPECT_EQ(checked->ok, c.ok) << c.name;
    EXPECT_NE(checked->message.find(c.says), std::string::npos) << c.name << ": " << checked->message;
    EXPECT_NE(checked->message.find("OpenAI"), std::string::npos) << c.name;
    if (c.key) {
      EXPECT_EQ(checked->message.find(*c.key), std::string::npos) << "the key was shown";
    }
  }
  EXPECT_EQ(check_api_key("deepgram_api_key", std::string("k")).error(), "Unknown API key: deepgram_api_key");

  // Google refuses an unknown key with 400.
  FakeHttpServer google;
  google.on("GET", "/v1beta/models", FakeResponse{.status = 400, .body = R"({"error":{"message":"API key not valid."}})"});
  quil::testing::ScopedEnv env;
  env.set("QUIL_GEMINI_BASE_URL", google.url());
  auto refused = check_api_key("gemini_api_key", std::string("gm-bad"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->message.find("Gemini がキーを受け付けませんでした"), std::string::npos) << refused->message;
}

}  // namespace
}  // namespace quil::diagnostics
