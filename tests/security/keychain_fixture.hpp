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

#include "pal/fake_keychain.hpp"
#include "security/keychain.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::security::test {

// Sets and unsets variables, restoring every touched one on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every log line of every module while it lives, at every level.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    util::add_log_sink(sink_);
    for (const char* name : kModules) util::logger(name)->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    util::remove_log_sink(sink_);
    for (const char* name : kModules) util::logger(name)->set_level(spdlog::level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  bool contains(std::string_view line) { return text().find(line) != std::string::npos; }

 private:
  static constexpr const char* kModules[] = {"quil::security::keychain", "quil::security::audit",
                                             "quil::pal::keychain"};
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Every variable the store may read for the names the suites use.
inline constexpr const char* kTouchedVariables[] = {
    "DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "SUPABASE_URL", "SUPABASE_ANON_KEY",
    "SONIOX_API_KEY", "ELEVENLABS_API_KEY", "AUTH_SESSION", "QUIL_DEVICE_ID", "XI_API_KEY", "ELEVENLABS",
    "SLACK_WEBHOOK_URL", "LINEAR_API_KEY", "NOTION_INTEGRATION_TOKEN"};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : kTouchedVariables) env_.unset(name);
  }

  KeychainManager manager() const { return KeychainManager(keychain_, cache_); }
  // A manager as a later process sees it: same stores, empty cache.
  KeychainManager next_process() const { return KeychainManager(keychain_, std::make_shared<SecretCache>()); }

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
  std::shared_ptr<pal::FakeKeychain> keychain_ = std::make_shared<pal::FakeKeychain>();
  std::shared_ptr<SecretCache> cache_ = std::make_shared<SecretCache>();
};

inline std::string service(std::string_view name) { return "com.quil.desktop." + std::string(name); }

}  // namespace quil::security::test
