// An application as start-up leaves it for the store and core-service
// commands: a real store in a private data folder (with the start-up
// tables), the secret store over a fake system store and a private HOME,
// empty field encryption, and every command registered. Calls go through
// App::dispatch exactly as a host delivers them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "action_items/tracker.hpp"
#include "app/command_registry.hpp"
#include "app/store.hpp"
#include "audio/virtual_mic.hpp"
#include "audit/audit.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "db/db.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"
#include "knowledge/dashboard.hpp"
#include "knowledge/kb.hpp"
#include "library/search_connections.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/pal/fakes.hpp"
#include "replacements/replacements.hpp"
#include "security/encryption.hpp"
#include "insights/suggestions.hpp"
#include "google/service.hpp"
#include "security/key_manager.hpp"
#include "sync/commands.hpp"
#include "rt_translate/subtitles.hpp"
#include "translation/manager.hpp"
#include "workflow/commands.hpp"
#include "security/policy.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/busy_statements.hpp"
#include "support/meeting_rows.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/store_template.hpp"
#include "support/temp_dir.hpp"

namespace quil::app::testing {

using nlohmann::json;
using shell::Reply;

// Variables the registered commands may read; unset so the machine's own
// settings never leak in (no backend, no keys, no display for crash alerts).
inline constexpr const char* kUnsetVariables[] = {
    "DISPLAY",         "WAYLAND_DISPLAY", "SUPABASE_URL",          "SUPABASE_ANON_KEY", "QUIL_SUPABASE_BASE_URL",
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "QUIL_VIDEO_WORKER_URL", "XDG_DATA_HOME", "SLACK_WEBHOOK_URL"};

struct Answer {
  bool served = false;
  std::optional<Reply> reply;  // nullopt: never answered
  bool from_task = false;      // answered on another thread than the caller's
  // The statements the call left half-read on the shared connection, or the
  // error of a lock it broke.
  std::vector<std::string> store_left;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : kUnsetVariables) env_.unset(name);
    // The connection test of voice typing stays on this machine.
    env_.set("QUIL_ELEVENLABS_WS_URL", "ws://127.0.0.1:" + std::to_string(quil::testing::closed_port()));
    app_.paths().app_data = data_.path();
    app_.paths().home = home_.path();

    store_template().copy_into(data_.path());
    auto conn = quil::testing::open_store(data_.path());
    app_.manage_new<db::DbState>(std::move(conn));
    app_.manage_new<library::SearchConnections>(
        data_.path() / db::kDbFileName,
        security::field_key_source([this] { return app_.try_state<security::EncryptionState>(); }));
    app_.manage_new<knowledge::ReportConnection>(
        data_.path() / db::kDbFileName,
        security::field_key_source([this] { return app_.try_state<security::EncryptionState>(); }));
    app_.manage_new<knowledge::KnowledgeBaseState>(data_.path());
    app_.manage_new<security::KeyManagerState>(secret_store_, cache_);
    app_.manage_new<security::EncryptionState>();
    app_.manage_new<sync::SyncRuntime>(security::KeyManager(secret_store_, cache_)).data_dir = data_.path();
    // No backend address: the account's service commands refuse at once.
    app_.manage_new<auth::AuthClientState>("", "");
    app_.manage_new<auth::AuthState>();
    app_.manage_new<google::GoogleCalendarState>();
    app_.manage_new<insights::SuggestionEngineState>(insights::SuggestionEngine(data_.path()));
    auto platform = std::make_shared<pal::Platform>(pal::fake_platform());
    platform->secret_store = secret_store_;
    app_.manage(platform);
    // The virtual-microphone daemon with no microphone, its ring in the
    // test's folder: a start ends by itself.
    audio::VirtualMicServices microphone;
    microphone.ring_path = [dir = data_.path()]() -> std::expected<std::string, std::string> {
      return (dir / "quil-audio.ipc").string();
    };
    app_.manage_new<audio::VirtualMicState>(std::move(microphone));
    // Two-way translation with no audio system: a start finds no playback.
    translation::ManagerServices translation;
    translation.lease.ring_path = [dir = data_.path()]() -> std::expected<std::string, std::string> {
      return (dir / "quil-audio.ipc").string();
    };
    app_.manage(std::make_shared<translation::BidirectionalManagerState>(std::move(translation)));
    app_.manage(std::make_shared<rt_translate::RtTranslateState>(rt_translate::SubtitleServices{}));
    // The hotkeys with the store and no desktop: nothing is grabbed, and a
    // paste finds no clipboard.
    app_.manage_new<hotkeys::Hotkeys>(hotkeys::HotkeyServices{.db = app_.try_state<db::DbState>()});
    app_.manage_new<hotkeys::Paster>(hotkeys::PasteServices{
        .open_clipboard = []() -> std::expected<std::unique_ptr<pal::Clipboard>, std::string> {
          return std::unexpected("no desktop in this test");
        }});
    // The workflow cards open connections of their own.
    app_.manage_new<workflow::WorkflowRuntime>(
        workflow::WorkflowRuntime{.open = [dir = data_.path()] { return app::open_store(dir); }});
    register_all_commands(app_.commands());
  }

 public:
  // The start-up tables the commands need, made once per program and copied
  // into each case's folder (the schema is most of a case's set-up).
  static void make_start_up_tables(const std::filesystem::path& dir) {
    auto conn = quil::testing::open_store(dir);
    ASSERT_TRUE(audit::create_audit_table(conn));
    ASSERT_TRUE(security::create_security_policies_table(conn));
    ASSERT_TRUE(action_items::create_action_items_table(conn));
    ASSERT_TRUE(replacements::create_replacements_table(conn));
    ASSERT_TRUE(replacements::seed_default_replacements(conn));
  }
 protected:
  // The store a case starts from; a fixture that seeds more gives its own.
  virtual quil::testing::StoreTemplate& store_template() {
    static quil::testing::StoreTemplate made(make_start_up_tables);
    return made;
  }

  // Dispatches and waits until the call is answered, wherever it runs.
  Answer dispatch(std::string_view cmd, json args = json::object()) {
    Answer answer = dispatch_unchecked(cmd, std::move(args));
    // No command leaves a statement half-read on the shared connection.
    EXPECT_EQ(answer.store_left, std::vector<std::string>{}) << cmd;
    return answer;
  }
  // The same, leaving what the call left on the connection to the caller.
  Answer dispatch_unchecked(std::string_view cmd, json args = json::object()) {
    std::mutex mutex;
    Answer answer;
    const auto caller = std::this_thread::get_id();
    answer.served = app_.dispatch(cmd, std::move(args), [&](Reply reply) {
      std::lock_guard lock(mutex);
      answer.reply = std::move(reply);
      answer.from_task = std::this_thread::get_id() != caller;
    });
    app_.wait_idle();
    if (auto* db = app_.try_state<db::DbState>()) answer.store_left = quil::testing::busy_statements(*db);
    std::lock_guard lock(mutex);
    return answer;
  }

  // The answer of a command that must be served and answered.
  Reply call(std::string_view cmd, json args = json::object()) {
    Answer answer = dispatch(cmd, std::move(args));
    EXPECT_TRUE(answer.served) << cmd;
    if (!answer.reply) return std::unexpected(std::string("<no reply>"));
    return *answer.reply;
  }

  // A second connection to the same file, for seeding and checking rows.
  db::Connection conn() const {
    auto opened = db::Connection::open((data_.path() / db::kDbFileName).string());
    if (!opened) throw std::runtime_error("open quil.db: " + opened.error().message());
    return std::move(*opened);
  }

  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  shell::App app_;
};

}  // namespace quil::app::testing
