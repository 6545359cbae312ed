// Shared set-up of the secret-store suites: HOME pointed at a private
// folder, the fake system store, a cache of the test's own, environment
// variables restored afterwards, and log capture.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::security::test {

using quil::testing::ScopedEnv;

// Every log line of the secret store's modules, at every level.
class LogCapture : public quil::testing::LogCapture {
 public:
  LogCapture() : quil::testing::LogCapture({"quil::security::keychain", "quil::security::audit", "quil::pal::keychain"}) {}
};

// Every variable the store may read for the names the suites use.
inline constexpr const char* kTouchedVariables[] = {
    "DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "SUPABASE_URL", "SUPABASE_ANON_KEY",
    "SONIOX_API_KEY", "ELEVENLABS_API_KEY", "AUTH_SESSION", "QUIL_DEVICE_ID", "XI_API_KEY", "ELEVENLABS",
    "SLACK_WEBHOOK_URL", "LINEAR_API_KEY", "NOTION_INTEGRATION_TOKEN"};

class KeyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : kTouchedVariables) env_.unset(name);
  }

  KeyManager manager() const { return KeyManager(secret_store_, cache_); }
  // A manager as a later process sees it: same stores, empty cache.
  KeyManager next_process() const { return KeyManager(secret_store_, std::make_shared<SecretCache>()); }

  std::filesystem::path folder() const { return home_.path() / ".quil"; }
  std::filesystem::path file() const { return folder() / "secrets.toml"; }

  void write_file(std::string_view text) const {
    std::filesystem::create_directories(folder());
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static void break_lock(SecretCache& cache) {
    try {
      cache.with([](auto&) { throw std::runtime_error("crash while holding the cache"); });
    } catch (const std::runtime_error&) {
    }
  }

  std::optional<std::string> cached(const std::string& name) const {
    auto held = cache_->lock();
    auto it = (*held)->find(name);
    if (it == (*held)->end()) return std::nullopt;
    return it->second;
  }

  quil::testing::TempDir home_;
  ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<SecretCache> cache_ = std::make_shared<SecretCache>();
};

inline std::string service(std::string_view name) { return "com.quil.desktop." + std::string(name); }

}  // namespace quil::security::test
