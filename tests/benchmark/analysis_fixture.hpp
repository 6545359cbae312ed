// What the analysis tests share: timeline events of a given layer and
// action code, a store file filled with them, and a stand-in Messages API
// on loopback with a key in the secret store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::benchmark::fixture {

inline const std::string& error_text_of(const std::string& error) { return error; }
inline const std::string& error_text_of(const CommandError& error) { return error.text(); }

// The error text of a failed result, else fallback.
template <class Result>
std::string error_or(const Result& result, std::string fallback = "") {
  return result ? fallback : error_text_of(result.error());
}

inline BenchmarkEvent timeline_event(std::string ip_id, std::string date, EventLayer layer, std::string code,
                                     std::string title, std::optional<double> value = std::nullopt) {
  BenchmarkEvent e = event_of(std::move(ip_id), std::move(date), title, "https://src.example/" + title, layer);
  e.related_action_id = std::move(code);
  e.event_type = layer == EventLayer::Action ? "pv_publish" : layer == EventLayer::Metric ? "views" : "fan_reddit_post";
  if (value) {
    e.metric_type = "views";
    e.metric_value = value;
    e.metric_change = "+20%";
  }
  return e;
}

// A store file and a Messages API stand-in that the benchmark's client
// reaches through QUIL_ANTHROPIC_BASE_URL, with a key in the secret store.
class AnalysisTest : public BenchmarkStoreTest {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("SONNET_MODEL_ID");
    env_.set("QUIL_ANTHROPIC_BASE_URL", model_.url());
    ASSERT_TRUE(keys().set_key("anthropic_api_key", "sk-test"));
  }
  security::KeyManager keys() const { return security::KeyManager(system_, cache_); }
  void store(const std::vector<BenchmarkEvent>& events) {
    auto stored = bulk_insert_events(db_path(), events);
    ASSERT_TRUE(stored) << stored.error();
  }
  void answer(std::string text) {
    model_.on("POST", "/v1/messages", quil::testing::FakeResponse{.body = quil::testing::anthropic_text_reply(text)});
  }
  size_t model_calls() const { return model_.requests().size(); }

  quil::testing::ScopedEnv env_;
  quil::testing::TempDir home_;
  quil::testing::FakeHttpServer model_;
  std::shared_ptr<pal::FakeSecretStore> system_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
};

}  // namespace quil::benchmark::fixture
