// Shared set-up of the start-up suites: a private data folder and HOME, a
// platform of fakes over one fake secret store, the credential
// variables cleared, start-up threads joined before the test looks, and an
// App with the four fake windows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/pal/fakes.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::app::test {

inline constexpr const char* kCredentialVariables[] = {"DEEPGRAM_API_KEY",  "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                                       "SUPABASE_URL",      "SUPABASE_ANON_KEY", "SONIOX_API_KEY",
                                                       "QUIL_DEVICE_SYNC",  "QUIL_SYNC_KEY",     "QUIL_DEVICE_ID",
                                                       "GEMINI_API_KEY",    "LLM_BACKEND"};

class SetupTest : public ::testing::Test {
 protected:
  // Start-up replaces the console and file sinks; initialising first keeps
  // the sinks a LogCapture adds.
  static void SetUpTestSuite() { util::init_logging({.dir = {}, .console = util::LogConsole::Stderr}); }

  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : kCredentialVariables) env_.unset(name);
  }
  void TearDown() override { join_threads(); }

  std::filesystem::path data_dir() const { return data_.path(); }
  std::filesystem::path env_dir() const { return home_.path() / "checkout"; }

  // An App as the host hands it to the set-up: paths filled in, windows made.
  std::unique_ptr<shell::App> make_app(std::vector<std::shared_ptr<shell::Window>> windows) const {
    auto app = std::make_unique<shell::App>();
    app->paths() = {.app_data = data_dir(), .app_log = data_dir() / "logs", .home = home_.path()};
    for (auto& window : windows) app->add_window(std::move(window));
    return app;
  }
  std::unique_ptr<shell::App> make_app() const { return make_app(fake_windows()); }

  static std::vector<std::shared_ptr<shell::Window>> fake_windows() {
    std::vector<std::shared_ptr<shell::Window>> windows;
    for (const auto& entry : shell::window_table()) windows.push_back(std::make_shared<shell::FakeWindow>(entry));
    return windows;
  }

  // A new platform of fakes over the test's secret store, as each start makes.
  std::shared_ptr<pal::Platform> platform() const {
    auto platform = std::make_shared<pal::Platform>(pal::fake_platform());
    platform->secret_store = secret_store_;
    return platform;
  }

  SetupOptions options() {
    return {.env_dir = env_dir(),
            .platform = platform(),
            .start_thread = [this](std::function<void(std::stop_token)> f) -> std::expected<void, std::string> {
              threads_.emplace_back(std::move(f));
              return {};
            }};
  }

  // The set-up with its start-up threads finished.
  std::expected<void, SetupError> setup(shell::App& app) {
    auto done = run_setup(app, options());
    join_threads();
    return done;
  }

  void join_threads() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  quil::testing::ScopedEnv env_;
  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::vector<std::jthread> threads_;
};

}  // namespace quil::app::test
