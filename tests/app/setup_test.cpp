#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/command_registry.hpp"
#include "app/run.hpp"
#include "app/setup_fixture.hpp"
#include "app/store.hpp"
#include "audio/auto_stop_watchdog.hpp"
#include "audio/convert.hpp"
#include "auth/session.hpp"
#include "db/db.hpp"
#include "knowledge/kb.hpp"
#include "library/search_connections.hpp"
#include "llm/runtime.hpp"
#include "search/search_filter.hpp"
#include "search/search_upkeep.hpp"
#include "support/pal/fakes.hpp"
#include "pal/platform.hpp"
#include "pipeline/runtime.hpp"
#include "rag/minutes_index.hpp"
#include "security/encryption.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/fake_team_backend.hpp"
#include "support/log_capture.hpp"
#include "meetings/meetings.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "type_mode/front_app_record.hpp"
#include "type_mode/shortcut.hpp"
#include "util/time.hpp"

namespace quil::app::test {
namespace {

using quil::testing::column;
using quil::testing::scalar;

std::string item_service(std::string_view secret) { return "com.quil.desktop." + std::string(secret); }

// A window whose hover set-up fails, as on a display that refuses it.
class RefusingWindow : public shell::FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  std::expected<void, std::string> enable_hover_without_focus() override {
    return std::unexpected(std::string("no input shape support"));
  }
};

shell::WindowEntry entry_of(std::string_view label) {
  for (const auto& entry : shell::window_table()) {
    if (entry.label == label) return entry;
  }
  return {};
}

TEST_F(SetupTest, FreshStartCreatesTheTablesSeedsAndSharedState) {
  std::filesystem::permissions(data_dir(), std::filesystem::perms(0755));  // as another tool may have left it
  auto app = make_app();
  auto done = setup(*app);
  ASSERT_TRUE(done) << done.error().message;

  auto* db = app->try_state<db::DbState>();
  ASSERT_NE(db, nullptr);
  app->wait_idle();  // the background steps are done
  // Searches run on a connection of their own, which took the filter over.
  auto* searches = app->try_state<library::SearchConnections>();
  ASSERT_NE(searches, nullptr);
  ASSERT_TRUE(searches->run([](db::Connection& conn) {
    EXPECT_TRUE(search::SegmentTextFilter::of(conn).built()) << "the first short search must not build it";
  }));
  ASSERT_NE(app->try_state<security::KeyManagerState>(), nullptr);
  ASSERT_NE(app->try_state<knowledge::KnowledgeBaseState>(), nullptr);
  auto* encryption = app->try_state<security::EncryptionState>();
  ASSERT_NE(encryption, nullptr);
  EXPECT_FALSE((*encryption->lock())->key);

  auto conn = db->lock();
  ASSERT_TRUE(conn);
  for (const char* table : {"audit_log", "security_policies", "action_items_tracker", "replacements"}) {
    EXPECT_TRUE(db::sqlite_table_exists(**conn, table)) << table;
  }
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM replacements"), "33");
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM shrines"), "16");
  EXPECT_EQ(scalar(**conn, "SELECT value FROM preferences WHERE key = 'encryption_enabled'"), "false");
  EXPECT_THAT(quil::testing::table_columns(**conn, "notes"), ::testing::Contains("summary_nonce"));

  struct stat info{};
  ASSERT_EQ(::stat(data_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "recordings"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "logs" / "Quil.log"));

  auto device_id = secret_store_->item(item_service(security::kDeviceIdName), security::kSecretStoreAccount);
  ASSERT_TRUE(device_id);
  EXPECT_EQ(device_id->size(), 36u);
  EXPECT_EQ((*conn)->device_id(), *device_id);  // the shared connection stamps its writes with it

  auto* platform = app->try_state<pal::Platform>();
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->secret_store, secret_store_);
  ASSERT_NE(platform->secure_storage, nullptr);
  EXPECT_EQ(platform->secure_storage->get(security::kDeviceIdName), *device_id);
  ASSERT_NE(app->try_state<type_mode::FrontAppRecord>(), nullptr);

  auto hover = [&](std::string_view label) {
    return std::static_pointer_cast<shell::FakeWindow>(app->window(label))->snapshot().hover;
  };
  EXPECT_TRUE(hover("floating-bar"));
  EXPECT_TRUE(hover("recording-panel"));
  EXPECT_FALSE(hover("main"));
  EXPECT_FALSE(hover("tray-popup"));
}

// Each start owns its device id, secret cache and front-application record,
// so two applications in one process (as in a test program) never see each
// other's.
TEST_F(SetupTest, EveryRecordingStartIsWatchedAndTheTrayShowsTheRecording) {
  auto app = make_app();
  SetupOptions opts = options();
  auto tray = std::make_shared<pal::StandInTray>();
  opts.platform->tray = tray;
  ASSERT_TRUE(run_setup(*app, opts));
  join_threads();
  EXPECT_FALSE(audio::watchdog_running());
  app->emit("recording://started", "m1");
  EXPECT_TRUE(audio::watchdog_running());  // its first look is 30 s away
  app->try_state<audio::RecordingHooks>()->update_tray(true);
  EXPECT_EQ(tray->last(), (std::pair<bool, std::string>{true, "Quil — 録音中"}));
  on_exit_requested(*app);  // drops the watchdog's waiting look
  app->wait_idle();
  EXPECT_FALSE(audio::watchdog_running());
}

TEST_F(SetupTest, TwoApplicationsInOneProcessShareNoState) {
  auto first = make_app();
  ASSERT_TRUE(setup(*first));

  quil::testing::AppDataDir other_data;
  auto other_store = std::make_shared<pal::FakeSecretStore>();
  auto second = std::make_unique<shell::App>();
  second->paths() = {.app_data = other_data.path(), .app_log = other_data.path() / "logs", .home = home_.path()};
  for (auto& window : fake_windows()) second->add_window(std::move(window));
  auto options = this->options();
  options.platform->secret_store = other_store;
  auto done = run_setup(*second, options);
  join_threads();
  ASSERT_TRUE(done) << done.error().message;

  auto device_of = [](shell::App& app) { return (*app.try_state<db::DbState>()->lock())->device_id(); };
  auto stored_id = [](pal::FakeSecretStore& store) {
    return store.item(item_service(security::kDeviceIdName), security::kSecretStoreAccount);
  };
  EXPECT_EQ(device_of(*first), stored_id(*secret_store_));
  EXPECT_EQ(device_of(*second), stored_id(*other_store));
  EXPECT_NE(device_of(*first), device_of(*second));

  // A key set through the first is in its cache only: the second's store never got it.
  auto keys_of = [](shell::App& app) { return **app.try_state<security::KeyManagerState>()->lock(); };
  ASSERT_TRUE(keys_of(*first).set_key("openai_api_key", "sk-first"));
  EXPECT_EQ(keys_of(*second).get_key("openai_api_key").value(), std::nullopt);
  EXPECT_EQ(keys_of(*first).get_key("openai_api_key").value(), "sk-first");

  first->try_state<type_mode::FrontAppRecord>()->set("Slack");
  EXPECT_EQ(second->try_state<type_mode::FrontAppRecord>()->get(), "");
  EXPECT_NE(first->try_state<pal::Platform>(), second->try_state<pal::Platform>());
}

// What an older build (or the user) left with loose permissions becomes the
// user's alone at start, before anything is read from it.
TEST_F(SetupTest, OurFoldersAndFilesBecomePrivateAtStart) {
  namespace fs = std::filesystem;
  const fs::path dot_quil = home_.path() / ".quil";
  struct Place {
    fs::path path;
    bool folder;
    unsigned before;
  };
  const Place places[] = {
      {data_dir(), true, 0755},
      {data_dir() / "quil.db", false, 0644},
      {data_dir() / "quil.db-wal", false, 0644},
      {data_dir() / "quil.db-shm", false, 0644},
      {data_dir() / "logs", true, 0755},
      {data_dir() / "logs" / "Quil.log", false, 0644},
      {data_dir() / "logs" / "Quil.1.log", false, 0666},
      {data_dir() / "recordings", true, 0755},
      {data_dir() / "recordings" / "video", true, 0777},
      {dot_quil, true, 0777},
      {dot_quil / "secrets.toml", false, 0644},
      {dot_quil / "crash.log", false, 0644},
  };
  {
    auto conn = app::open_store(data_dir());  // a store an older build made
    ASSERT_TRUE(conn);
  }
  for (const auto& place : places) {
    if (place.folder) {
      fs::create_directories(place.path);
    } else if (!fs::exists(place.path)) {
      std::ofstream(place.path) << "";
    }
  }
  std::ofstream(dot_quil / "secrets.toml") << "openai_api_key = \"sk-file\"\n";
  for (const auto& place : places) fs::permissions(place.path, fs::perms(place.before));
  // A link in place of one of them is left as it is, and what it names too.
  const fs::path shared = home_.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  fs::create_symlink(shared, dot_quil / "recordings");

  auto app = make_app();
  quil::testing::LogCapture logs;
  auto done = setup(*app);
  ASSERT_TRUE(done) << done.error().message;
  for (const auto& place : places) {
    EXPECT_EQ(quil::testing::mode_of(place.path), place.folder ? 0700u : 0600u) << place.path;
  }
  EXPECT_EQ(quil::testing::mode_of(shared), 0755u);
  // The file was readable once private: its key serves.
  auto held = app->try_state<security::KeyManagerState>()->lock();
  EXPECT_EQ(*(*held)->get_key("openai_api_key"), std::optional<std::string>("sk-file"));
  const std::string link = (dot_quil / "recordings").string();
  EXPECT_TRUE(logs.has("warning could not make " + link + " private: " + link + ": a symbolic link is not followed"))
      << logs.text();
  EXPECT_EQ(logs.text().find("could not make"), logs.text().rfind("could not make")) << logs.text();
}

TEST_F(SetupTest, LanguageModelRuntimeIsMadeWithOrWithoutAProviderKey) {
  {
    quil::testing::LogCapture logs;
    auto app = make_app();
    ASSERT_TRUE(setup(*app));
    auto* runtime = app->try_state<llm::AppRuntime>();
    ASSERT_NE(runtime, nullptr);  // the store-only tools need its path, not a key
    EXPECT_EQ(runtime->db_path, (data_dir() / "quil.db").string());
    EXPECT_TRUE(runtime->llm_registry->chain_for(llm::QualityTier::Fast).empty());
    EXPECT_FALSE(logs.has("AppRuntime init skipped")) << logs.text();
  }
  env_.set("GEMINI_API_KEY", "gemini-key");
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  auto* runtime = app->try_state<llm::AppRuntime>();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->db_path, (data_dir() / "quil.db").string());
  ASSERT_EQ(runtime->llm_registry->chain_for(llm::QualityTier::Fast).size(), 1u);
}

TEST_F(SetupTest, StartUpMergesATranscriptIndexLeftInManyPiecesInTheBackground) {
  {
    auto conn = app::open_store(data_dir());
    ASSERT_TRUE(conn) << conn.error().message();
    for (int m = 0; m < 40; ++m) {  // one transaction per meeting, as recordings are stored
      quil::testing::exec(*conn, fmt::format("BEGIN; INSERT INTO meetings (id) VALUES ('m{0}');"
                                       "INSERT INTO segments (meeting_id, start_sec, text) VALUES "
                                       "('m{0}', 0, '見積もりの確認 {0}'), ('m{0}', 5, '来週までに予算 {0}'); COMMIT",
                                       m));
    }
    auto pieces = search::search_index_pieces(*conn);
    ASSERT_TRUE(pieces);
    ASSERT_GT(*pieces, 1);
  }
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  app->wait_idle();
  auto held = app->try_state<db::DbState>()->lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(search::search_index_pieces(**held).value_or(-1), 1);
  EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH '見積もり'"), "40");
}

TEST_F(SetupTest, SecondStartChangesNothingAndDoesNotRefillEmptiedSeeds) {
  std::string before;
  {
    auto app = make_app();
    ASSERT_TRUE(setup(*app));
    auto conn = app->try_state<db::DbState>()->lock();
    quil::testing::exec(**conn, "DELETE FROM replacements WHERE id = (SELECT MIN(id) FROM replacements)");
    before = quil::testing::dump(**conn);
  }
  auto id_before = secret_store_->item(item_service(security::kDeviceIdName), security::kSecretStoreAccount);

  auto again = make_app();
  ASSERT_TRUE(setup(*again));
  auto conn = again->try_state<db::DbState>()->lock();
  EXPECT_EQ(quil::testing::dump(**conn), before);
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM replacements"), "32");
  EXPECT_EQ(secret_store_->item(item_service(security::kDeviceIdName), security::kSecretStoreAccount), id_before);
}

struct EncryptionCase {
  const char* name;
  std::optional<std::string> stored;  // the encryption_enabled row; none: no row before start-up
  bool key_stored;
  bool secret_store_fails;
  bool expect_key;
  bool expect_error_line;
};
void PrintTo(const EncryptionCase& c, std::ostream* os) { *os << c.name; }

class SetupEncryption : public SetupTest, public ::testing::WithParamInterface<EncryptionCase> {};

TEST_P(SetupEncryption, LoadsTheFieldKeyOnlyWhenTheSwitchReadsExactlyTrue) {
  const EncryptionCase& c = GetParam();
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  if (c.key_stored) {
    ASSERT_TRUE(security::store_key_in_secret_store(*key, secret_store_));
  }
  if (c.stored) {
    auto conn = quil::testing::open_store(data_dir());
    ASSERT_TRUE(conn.execute("INSERT INTO preferences (key, value) VALUES ('encryption_enabled', ?1)", *c.stored));
  }
  if (c.secret_store_fails) secret_store_->set_available(false);
  quil::testing::LogCapture logs;

  auto app = make_app();
  ASSERT_TRUE(setup(*app));

  auto state = app->try_state<security::EncryptionState>()->lock();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->key != nullptr, c.expect_key);
  if (c.expect_key) {
    EXPECT_TRUE(*(*state)->key == *key);
  }
  // The shared connection reads and writes with exactly the state's key.
  auto db = app->try_state<db::DbState>()->lock();
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->field_key(), (*state)->key);
  EXPECT_EQ(logs.contains("error failed to load encryption key from Keychain: "), c.expect_error_line) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(
    Switch, SetupEncryption,
    ::testing::Values(EncryptionCase{"true_with_key", "true", true, false, true, false},
                      EncryptionCase{"capital_true", "TRUE", true, false, false, false},
                      EncryptionCase{"digit_one", "1", true, false, false, false},
                      EncryptionCase{"json_string_true", "\"true\"", true, false, false, false},
                      EncryptionCase{"no_row_seeds_off", std::nullopt, true, false, false, false},
                      EncryptionCase{"true_without_key", "true", false, false, false, false},
                      EncryptionCase{"true_unreadable_store", "true", true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, AStartFinishesAnInterruptedEncryptionPassInTheBackground) {
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(security::store_key_in_secret_store(*key, secret_store_));
  {
    // Switched on, then killed before any row was encrypted.
    auto conn = quil::testing::open_store(data_dir());
    quil::testing::insert_meeting_row(conn, {.id = "m1"});
    quil::testing::exec(conn,
                  "INSERT INTO segments (meeting_id, start_sec, text) VALUES ('m1', 0, '途中まで');"
                  "INSERT INTO preferences (key, value) VALUES ('encryption_enabled', 'true'), "
                  "('encryption_pending', 'true')");
  }
  auto app = make_app();
  std::mutex mutex;
  std::vector<std::string> phases;
  app->listen(std::string(security::kEncryptionProgressEvent), [&](const nlohmann::json& step) {
    std::lock_guard lock(mutex);
    phases.push_back(step.value("phase", ""));
  });
  ASSERT_TRUE(setup(*app));
  app->wait_idle();

  EXPECT_EQ(phases, (std::vector<std::string>{"encrypting", "encrypting", "compacting", "finished"}));
  auto status = security::cmd::get_encryption_status(*app->try_state<security::EncryptionState>());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"enabled":true,"key_missing":false,"encrypting":false,"done":1,"total":1,"unreadable":0})");
  auto conn = app->try_state<db::DbState>()->lock();
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM segments WHERE text_nonce IS NOT NULL"), "1");
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM preferences WHERE key = 'encryption_pending'"), "0");
}

struct MigrationCase {
  const char* name;
  std::optional<std::string> value;  // OPENAI_API_KEY; none: unset
  bool migrated;
};
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class SetupCredentials : public SetupTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(SetupCredentials, MovesASetVariableIntoTheSecretStoreAndNeverLogsItsValue) {
  const MigrationCase& c = GetParam();
  if (c.value) env_.set("OPENAI_API_KEY", *c.value);
  quil::testing::LogCapture logs({"quil::security::keychain", "quil::app"});

  auto app = make_app();
  ASSERT_TRUE(setup(*app));

  EXPECT_EQ(logs.has("info keychain: migrated OPENAI_API_KEY"), c.migrated) << logs.text();
  EXPECT_FALSE(logs.contains("migration failed")) << logs.text();
  auto stored = secret_store_->item(item_service("openai_api_key"), security::kSecretStoreAccount);
  EXPECT_EQ(stored.has_value(), c.migrated);
  if (c.migrated) {
    EXPECT_EQ(*stored, *c.value);
    EXPECT_FALSE(logs.contains(*c.value));
    EXPECT_EQ(quil::testing::read_file(data_dir() / "logs" / "Quil.log").find(*c.value), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Variable, SetupCredentials,
                         ::testing::Values(MigrationCase{"unset", std::nullopt, false},
                                           MigrationCase{"empty", "", false},
                                           MigrationCase{"set", "sk-test-0123456789abcdef", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, EnvironmentFilesAreReadBeforeTheCredentialsMove) {
  std::filesystem::create_directories(env_dir());
  quil::testing::write_file(env_dir() / ".env", "export SONIOX_API_KEY=\"soniox-from-file\"\n");
  quil::testing::LogCapture logs({"quil::app", "quil::security::keychain"});

  auto app = make_app();
  ASSERT_TRUE(setup(*app));

  EXPECT_TRUE(logs.has("debug env loaded: asr_key=set, llm_key=missing")) << logs.text();
  EXPECT_TRUE(logs.has("info keychain: migrated SONIOX_API_KEY"));
  EXPECT_EQ(secret_store_->item(item_service("soniox_api_key"), security::kSecretStoreAccount), "soniox-from-file");
}

TEST_F(SetupTest, StartUpCleanUpsRunOnTheStore) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::string old_audio = data_.audio_file("old-ready");
  std::string short_audio = data_.audio_file("short-error");
  std::string trashed_audio = data_.audio_file("trashed-31");
  std::string left_by_a_kill = data_.audio_file("deleted-before-the-kill");
  std::string orphan_video = quil::testing::write_file(data_.video_dir() / "orphan.video-only.mp4");
  {
    auto conn = quil::testing::open_store(data_dir());
    std::string created_40_days_ago = scalar(conn, "SELECT datetime('now', '-40 days')");
    std::string created_5_hours_ago = scalar(conn, "SELECT datetime('now', '-5 hours')");
    quil::testing::insert_meeting_row(conn, {.id = "short-error", .status = "error", .duration_sec = 7, .audio_path = short_audio});
    quil::testing::insert_meeting_row(conn, {.id = "long-error", .status = "error", .duration_sec = 8});
    quil::testing::insert_meeting_row(conn, {.id = "unknown-length-error", .status = "error"});
    quil::testing::insert_meeting_row(
        conn, {.id = "trashed-31", .audio_path = trashed_audio, .deleted_at = util::to_rfc3339(now - days(31))});
    ASSERT_TRUE(conn.execute("INSERT INTO pending_media_removals (meeting_id, audio_path) VALUES (?1, ?2)",
                             std::string("deleted-before-the-kill"), left_by_a_kill));
    quil::testing::insert_meeting_row(conn, {.id = "trashed-29", .deleted_at = util::to_rfc3339(now - days(29))});
    quil::testing::insert_meeting_row(
        conn, {.id = "stale", .status = "processing", .duration_sec = 600, .created_at = created_5_hours_ago});
    quil::testing::insert_meeting_row(conn, {.id = "old-ready", .audio_path = old_audio, .created_at = created_40_days_ago});
  }

  auto app = make_app();
  ASSERT_TRUE(setup(*app));

  auto conn = app->try_state<db::DbState>()->lock();
  EXPECT_EQ(column(**conn, "SELECT id || ':' || status || ':' || COALESCE(audio_path, '-') FROM meetings ORDER BY id"),
            (std::vector<std::string>{"long-error:error:-", "old-ready:ready:-", "stale:error:-",
                                      "trashed-29:ready:-", "unknown-length-error:error:-"}));
  for (const auto& gone : {short_audio, old_audio, trashed_audio, left_by_a_kill, orphan_video}) {
    EXPECT_FALSE(quil::testing::present(gone)) << gone;
  }
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM pending_media_removals"), "0");
  EXPECT_EQ(column(**conn, "SELECT resource_id FROM audit_log WHERE action = 'meeting_deleted' ORDER BY resource_id"),
            (std::vector<std::string>{"short-error", "trashed-31"}));
}

// A trash past its hold is purged on a start-up thread of its own, a
// moment after start: start-up ends and the first command is answered
// while the purge has not run (its thread is held here), and the purge, let
// go, still removes every such meeting, as permanent deletion does. The restore command never races it:
// a meeting restored before the purge runs stays, and one restored while it
// runs is either brought back whole (the purge then leaves it) or reported
// as not restored because the purge took it first, never both.
TEST_F(SetupTest, AnExpiredTrashIsPurgedWhileTheFirstCommandIsAnsweredAndNeverRacesARestore) {
  using namespace std::chrono;
  constexpr int kTrashed = 12;
  std::vector<std::string> ids, audio;
  {
    auto conn = quil::testing::open_store(data_dir());
    for (int i = 0; i < kTrashed; ++i) {
      ids.push_back(fmt::format("trashed-{}", i));
      audio.push_back(data_.audio_file(ids.back()));
      quil::testing::insert_meeting_row(conn, {.id = ids.back(), .audio_path = audio.back(),
                                         .deleted_at = util::to_rfc3339(system_clock::now() - days(40) + minutes(i))});
    }
    quil::testing::insert_meeting_row(conn, {.id = "live"});
  }
  std::vector<std::function<void(std::stop_token)>> held;
  SetupOptions opts = options();
  opts.start_thread = [&](std::function<void(std::stop_token)> f) -> std::expected<void, std::string> {
    held.push_back(std::move(f));
    return {};
  };
  auto app = make_app();
  register_all_commands(app->commands());
  ASSERT_TRUE(run_setup(*app, opts));

  auto call = [&](const char* name, nlohmann::json args) -> nlohmann::json {
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    EXPECT_TRUE(app->dispatch(name, std::move(args), [&](shell::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
    }));
    app->wait_idle();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reply && reply->has_value()) << name << ": " << (reply ? reply->error() : "no reply");
    return reply && reply->has_value() ? nlohmann::json::parse((*reply)->dump()) : nlohmann::json();
  };
  EXPECT_EQ(call("list_deleted_meetings", nlohmann::json::object()).size(), static_cast<size_t>(kTrashed));
  // The oldest, first in the purge's order.
  EXPECT_EQ(call("restore_meetings", {{"meetingIds", {ids[0]}}}), 1);

  quil::testing::LogCapture logs("quil::db");
  for (auto& thread : held) threads_.emplace_back(std::move(thread));
  // Once the purge has begun (a moment after start-up), restores asked for
  // the newest first, so the purge reaches some before their restore does.
  const auto deadline = steady_clock::now() + seconds(20);
  while (call("list_deleted_meetings", nlohmann::json::object()).size() == static_cast<size_t>(kTrashed - 1) &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::map<std::string, int64_t> restored;
  for (int i = kTrashed - 1; i >= 1; --i) {
    restored[ids[i]] = call("restore_meetings", {{"meetingIds", {ids[i]}}}).get<int64_t>();
    std::this_thread::sleep_for(milliseconds(1));
  }
  join_threads();

  auto conn = app->try_state<db::DbState>()->lock();
  std::vector<std::string> kept = {"live", ids[0]}, purged;
  for (int i = 1; i < kTrashed; ++i) (restored[ids[i]] == 1 ? kept : purged).push_back(ids[i]);
  std::ranges::sort(kept);
  EXPECT_EQ(column(**conn, "SELECT id FROM meetings ORDER BY id"), kept);
  EXPECT_EQ(column(**conn, "SELECT id FROM meetings WHERE deleted_at IS NOT NULL"), std::vector<std::string>{});
  std::ranges::sort(purged);
  EXPECT_EQ(column(**conn, "SELECT resource_id FROM audit_log WHERE action = 'meeting_deleted' ORDER BY resource_id"),
            purged);
  for (int i = 0; i < kTrashed; ++i) {
    EXPECT_EQ(quil::testing::present(audio[i]), std::ranges::find(kept, ids[i]) != kept.end()) << ids[i];
  }
  if (!purged.empty()) {
    EXPECT_TRUE(logs.has(fmt::format("info cleanup_expired_trash: purged {} meeting(s) past the 30-day trash hold "
                                     "(0 with R2 objects to purge)",
                                     purged.size())))
        << logs.text();
  }
}

// A start with nothing to recover or clean up says nothing about it.
TEST_F(SetupTest, PassesThatFindNothingWriteNothing) {
  quil::testing::LogCapture logs({"quil::db", "quil::screen_recorder", "quil::pipeline", "quil::audio::recording",
                            "quil::knowledge", "quil::app"});
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  app->wait_idle();
  std::string said;  // what was logged besides the steps' names
  for (const std::string& line : logs.lines()) {
    // Without an embedding key the embedding back-fill says it does not run.
    if (line.find("[rag] backfill: GEMINI_API_KEY not set, skipping") != std::string::npos) continue;
    if (!line.starts_with("debug set-up: ")) said += line + "\n";
  }
  for (const char* pass_line : {"pending file removal", "processing meeting", "ready meeting", "stale",
                                "interrupted", "cleanup: ", "cleanup_expired_trash", "orphan video", "backfill"}) {
    EXPECT_EQ(said.find(pass_line), std::string::npos) << pass_line << "\n" << said;
  }
}

// A retention of 0 days stored before writes were checked: start-up keeps
// to the default 30 days instead of removing every recording.
TEST_F(SetupTest, AStoredZeroRetentionDoesNotEmptyTheRecordings) {
  std::string yesterdays = data_.audio_file("yesterday");
  std::string old_audio = data_.audio_file("old-ready");
  {
    auto conn = quil::testing::open_store(data_dir());
    quil::testing::insert_meeting_row(conn, {.id = "yesterday", .audio_path = yesterdays,
                                       .created_at = scalar(conn, "SELECT datetime('now', '-1 days')")});
    quil::testing::insert_meeting_row(conn, {.id = "old-ready", .audio_path = old_audio,
                                       .created_at = scalar(conn, "SELECT datetime('now', '-40 days')")});
    quil::testing::exec(conn, "INSERT INTO preferences (key, value) VALUES ('audio_retention_days', '0')");
  }

  auto app = make_app();
  ASSERT_TRUE(setup(*app));

  EXPECT_TRUE(quil::testing::present(yesterdays));
  EXPECT_FALSE(quil::testing::present(old_audio));
}

TEST_F(SetupTest, AFloatingWindowThatRefusesHoverIsLoggedAndAMissingOneIsPassedOver) {
  quil::testing::LogCapture logs;
  auto app = make_app({std::make_shared<shell::FakeWindow>(entry_of("main")),
                       std::make_shared<RefusingWindow>(entry_of("floating-bar"))});
  ASSERT_TRUE(setup(*app));

  EXPECT_TRUE(logs.has("warning floating-bar: enable_hover_without_focus failed: no input shape support"))
      << logs.text();
  EXPECT_FALSE(logs.contains("recording-panel"));
}

struct FailureCase {
  const char* name;
  std::function<void(shell::App&)> obstruct;
  SetupError::Kind kind;
  std::string stop_prefix;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SetupFailure : public SetupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetupFailure, StopsWithTheFixedMessage) {
  auto app = make_app();
  GetParam().obstruct(*app);
  auto done = setup(*app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, GetParam().kind);
  EXPECT_TRUE(done.error().stop_message().starts_with(GetParam().stop_prefix)) << done.error().stop_message();
  EXPECT_EQ(app->try_state<security::EncryptionState>(), nullptr);
}

void replace_with_file(const std::filesystem::path& path) {
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path.parent_path());
  quil::testing::write_file(path, "in the way");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        FailureCase{"log_folder_blocked",
                    [](shell::App& app) { replace_with_file(app.paths().app_log); },
                    SetupError::Kind::Returned, "Failed to setup app: failed to open the log file "},
        FailureCase{"no_data_folder", [](shell::App& app) { app.paths() = {}; }, SetupError::Kind::Fatal,
                    "failed to resolve app data directory: "},
        FailureCase{"data_folder_blocked",
                    [](shell::App& app) {
                      app.paths().app_data = app.paths().home / "blocked" / "com.quil.desktop";
                      app.paths().app_log.clear();
                      replace_with_file(app.paths().home / "blocked");
                    },
                    SetupError::Kind::Fatal, "failed to create app data directory: "},
        FailureCase{"store_unopenable",
                    [](shell::App& app) { std::filesystem::create_directories(app.paths().app_data / "quil.db"); },
                    SetupError::Kind::Fatal, "failed to initialise database: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, ABlockedRecordingsFolderStopsStartUpAfterTheKeyIsLoaded) {
  replace_with_file(data_dir() / "recordings");
  auto app = make_app();
  auto done = setup(*app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SetupError::Kind::Fatal);
  EXPECT_TRUE(done.error().message.starts_with("failed to create recordings directory: ")) << done.error().message;
  EXPECT_NE(app->try_state<security::EncryptionState>(), nullptr);
}

// The steps' names as run_setup logs them, in order.
std::vector<std::string> steps_run(const quil::testing::LogCapture& logs) {
  std::vector<std::string> steps;
  for (const std::string& line : logs.lines()) {
    if (line.starts_with("debug set-up: ")) steps.push_back(line.substr(std::string_view("debug set-up: ").size()));
  }
  return steps;
}

// Every step runs once, in the assembled order (docs/start-order.md, checked
// against the modules by StartOrderReference).
TEST_F(SetupTest, StepsRunInTheStartUpOrder) {
  quil::testing::LogCapture logs("quil::app");
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  auto order = start_up_order();
  ASSERT_TRUE(order) << order.error();
  std::vector<std::string> expected;
  for (const PlacedStep& placed : *order) expected.emplace_back(placed.step->name);
  EXPECT_EQ(steps_run(logs), expected);
}

// Delays handed to the reminder, run only when the test says so.
struct HeldDelays {
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> waiting;

  DelayedStart starter() {
    return [this](std::chrono::seconds delay, std::function<void()> task) {
      waiting.emplace_back(delay, std::move(task));
    };
  }
  // Runs the only waiting task as if its delay had passed.
  void pass(std::chrono::seconds expected) {
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().first, expected);
    auto task = std::move(waiting.front().second);
    waiting.clear();
    task();
  }
};

TEST_F(SetupTest, TheVoiceTypingReminderComesAfterTenMinutesThenEverySixHours) {
  using namespace std::chrono_literals;
  HeldDelays delays;
  SetupOptions opts = options();
  opts.start_after = delays.starter();
  auto app = make_app();
  std::vector<nlohmann::json> reminders;
  app->listen("type-mode://reminder", [&](const nlohmann::json& text) { reminders.push_back(text); });
  ASSERT_TRUE(run_setup(*app, opts));
  join_threads();

  EXPECT_TRUE(reminders.empty());
  delays.pass(600s);
  EXPECT_EQ(reminders, std::vector<nlohmann::json>{"⌘⇧L で音声入力"});
  delays.pass(21'600s);
  delays.pass(21'600s);
  EXPECT_EQ(reminders.size(), 3u);
  EXPECT_EQ(delays.waiting.size(), 1u);  // and so on, for as long as the process runs
}

TEST_F(SetupTest, OverdueRemindersComeThirtySecondsAfterStartThenEverySixHoursBesideTheDigest) {
  using namespace std::chrono_literals;
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> waiting;
  SetupOptions opts = options();
  opts.start_cycles_after = [&](std::chrono::seconds delay, std::function<void()> task) {
    waiting.emplace_back(delay, std::move(task));
  };
  auto* notifications = dynamic_cast<pal::FakeNotifications*>(opts.platform->notification.get());
  ASSERT_NE(notifications, nullptr);
  auto app = make_app();
  std::vector<nlohmann::json> shown;
  app->listen("quil://notification", [&](const nlohmann::json& payload) { shown.push_back(payload); });
  ASSERT_TRUE(run_setup(*app, opts));
  join_threads();
  ASSERT_EQ(waiting.size(), 3u);
  std::vector<std::chrono::seconds> delays;
  for (const auto& [delay, task] : waiting) delays.push_back(delay);
  // The overdue reminders, the weekly digest and the copies quil-mcp reads.
  EXPECT_THAT(delays, ::testing::UnorderedElementsAre(30s, 45s, 3s));
  {
    auto held = app->try_state<db::DbState>()->lock();
    ASSERT_TRUE(held);
    quil::testing::exec(**held, "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, task, deadline) "
                 "VALUES ('a1', 'manual', '手動作成', '見積もり送付', '2000-01-01')");
  }
  auto overdue = std::ranges::find(waiting, 30s, &std::pair<std::chrono::seconds, std::function<void()>>::first);
  ASSERT_NE(overdue, waiting.end());
  auto first = std::move(overdue->second);
  waiting.erase(overdue);
  first();
  app->wait_idle();
  EXPECT_EQ(shown, (std::vector<nlohmann::json>{
                       {{"title", "Quil: 期限切れのタスク"}, {"body", "「見積もり送付」 の期限が過ぎています"}}}));
  EXPECT_EQ(notifications->sent(), (std::vector<std::pair<std::string, std::string>>{
                                       {"Quil: 期限切れのタスク", "「見積もり送付」 の期限が過ぎています"}}));
  ASSERT_EQ(waiting.size(), 3u);  // the digest, the copies, the next reminder check
  EXPECT_EQ(waiting[2].first, 21'600s);
  auto next = std::move(waiting[2].second);
  next();  // within the day: no second reminder
  app->wait_idle();
  EXPECT_EQ(notifications->sent().size(), 1u);
}

TEST(ReminderText, ShowsTheShortcutAsKeySymbols) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "音声入力はショートカット未設定"},
      {type_mode::kDefaultTypeModeAccelerator, "⌘⇧L で音声入力"},
      {"Control+Option+K", "⌃⌥K で音声入力"},
      {"Ctrl+Alt+Meta+F5", "⌃⌥⌘F5 で音声入力"},
      {"Command+RCmd+LCmd", "⌘右⌘左⌘ で音声入力"},
  };
  for (const auto& [accelerator, text] : cases) {
    EXPECT_EQ(type_mode::format_reminder_payload(accelerator), text) << accelerator;
  }
}

// A tray the desktop refuses.
class RefusingTray : public pal::TrayIcon {
 public:
  pal::PalResult<void> set_status(bool, std::string_view) override {
    return std::unexpected(pal::PalError::platform("no status notifier host"));
  }
};

TEST_F(SetupTest, ATrayThatCannotBeBuiltEndsStartUpBeforeTheReminder) {
  HeldDelays delays;
  SetupOptions opts = options();
  opts.start_after = delays.starter();
  opts.platform->tray = std::make_shared<RefusingTray>();
  auto app = make_app();
  quil::testing::LogCapture logs("quil::app");
  auto done = run_setup(*app, opts);
  join_threads();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SetupError::Kind::Returned);
  EXPECT_EQ(done.error().stop_message(), "Failed to setup app: Platform error: no status notifier host");
  EXPECT_EQ(steps_run(logs).back(), "tray");
  EXPECT_TRUE(delays.waiting.empty());
}

// Any start-up thread that cannot be started stops start-up at the step
// that asked for it, and what comes after it never runs.
TEST_F(SetupTest, AStartUpThreadThatCannotStartIsFatal) {
  // The steps that ask for a start-up thread on this start, in the order
  // they ask: the step running when each is asked for.
  std::vector<std::string> asking;
  {
    SetupOptions opts = options();
    quil::testing::LogCapture logs("quil::app");
    opts.start_thread = [&](std::function<void(std::stop_token)> f) -> std::expected<void, std::string> {
      asking.push_back(steps_run(logs).back());
      threads_.emplace_back(std::move(f));
      return {};
    };
    auto app = make_app();
    ASSERT_TRUE(run_setup(*app, opts));
    join_threads();
  }
  EXPECT_THAT(asking, ::testing::IsSupersetOf({"audio clean-up thread", "entity back-fill thread"}));
  for (size_t refused = 0; refused < asking.size(); ++refused) {
    HeldDelays delays;
    SetupOptions opts = options();
    opts.start_after = delays.starter();
    size_t asked = 0;
    opts.start_thread = [&](std::function<void(std::stop_token)> f) -> std::expected<void, std::string> {
      if (asked++ == refused) return std::unexpected(std::string("Resource temporarily unavailable"));
      threads_.emplace_back(std::move(f));
      return {};
    };
    quil::testing::LogCapture logs("quil::app");
    auto app = make_app();
    auto done = run_setup(*app, opts);
    join_threads();
    ASSERT_FALSE(done) << asking[refused];
    EXPECT_EQ(done.error().kind, SetupError::Kind::Fatal);
    EXPECT_EQ(done.error().stop_message(), "failed to spawn thread: Resource temporarily unavailable");
    EXPECT_EQ(steps_run(logs).back(), asking[refused]);
    EXPECT_TRUE(delays.waiting.empty());
  }
}

// A trash purge whose thread cannot start stops start-up there and purges
// nothing.
TEST_F(SetupTest, AnExpiredTrashPurgeThatCannotStartIsFatal) {
  {
    auto conn = quil::testing::open_store(data_dir());
    quil::testing::insert_meeting_row(
        conn, {.id = "trashed", .deleted_at = util::to_rfc3339(std::chrono::system_clock::now() - std::chrono::days(40))});
  }
  SetupOptions opts = options();
  quil::testing::LogCapture logs("quil::app");
  opts.start_thread = [&](std::function<void(std::stop_token)> f) -> std::expected<void, std::string> {
    if (steps_run(logs).back() == "expired trash") return std::unexpected(std::string("Resource temporarily unavailable"));
    threads_.emplace_back(std::move(f));
    return {};
  };
  auto app = make_app();
  auto done = run_setup(*app, opts);
  join_threads();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().stop_message(), "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(steps_run(logs).back(), "expired trash");
  EXPECT_EQ(scalar(**app->try_state<db::DbState>()->lock(), "SELECT COUNT(*) FROM meetings"), "1");
}

TEST_F(SetupTest, TheTrayStartsIdle) {
  auto tray = std::make_shared<pal::StandInTray>();
  SetupOptions opts = options();
  opts.platform->tray = tray;
  auto app = make_app();
  ASSERT_TRUE(run_setup(*app, opts));
  join_threads();
  EXPECT_EQ(tray->last(), (std::pair<bool, std::string>{false, "Quil — 待機中"}));
}

TEST_F(SetupTest, TheNoiseCancellingSwitchFollowsThePreference) {
  for (const char* stored : {"false", "true"}) {
    {
      auto conn = quil::testing::open_store(data_dir());
      quil::testing::exec(conn, fmt::format("INSERT OR REPLACE INTO preferences (key, value) VALUES "
                                      "('noise_cancellation', '{}')", stored));
    }
    audio::nc_enabled().store(std::string_view(stored) != "true");
    auto app = make_app();
    ASSERT_TRUE(setup(*app));
    EXPECT_EQ(audio::nc_enabled().load(), std::string_view(stored) == "true") << stored;
  }
}

struct ScreenChoiceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> preferences;  // stored before start-up
  bool unreadable;  // the store's preferences are left unreadable
  std::string notice;
  std::string log_line;  // "" for none
};
void PrintTo(const ScreenChoiceCase& c, std::ostream* os) { *os << c.name; }

class SetupRecordingStart : public SetupTest, public ::testing::WithParamInterface<ScreenChoiceCase> {};

// Every recording start says, once, what it records beside the audio, and
// starts the watchdog whatever the preferences are.
TEST_P(SetupRecordingStart, TellsThePagesWhyOnlyAudioIsRecordedAndStartsTheWatchdog) {
  const ScreenChoiceCase& c = GetParam();
  {
    auto conn = quil::testing::open_store(data_dir());
    for (const auto& [key, value] : c.preferences) {
      ASSERT_TRUE(conn.execute("INSERT INTO preferences (key, value) VALUES (?1, ?2)", key, value));
    }
  }
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  if (c.unreadable) quil::testing::exec(**app->try_state<db::DbState>()->lock(), "DROP TABLE preferences");
  std::vector<nlohmann::json> notices;
  app->listen("screen-recording://target", [&](const nlohmann::json& notice) { notices.push_back(notice); });
  quil::testing::LogCapture logs("quil::screen_recorder");
  quil::testing::ScopedEnv env;
  env.unset("DISPLAY");

  app->emit("recording://started", "m1");
  app->wait_idle();
  EXPECT_EQ(notices, std::vector<nlohmann::json>{c.notice});
  if (!c.log_line.empty()) {
    EXPECT_TRUE(logs.has(c.log_line)) << logs.text();
  }
  EXPECT_TRUE(audio::watchdog_running());
  on_exit_requested(*app);
  app->wait_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Preferences, SetupRecordingStart,
    ::testing::Values(
        // A fresh store films the meeting window; none is open here.
        ScreenChoiceCase{"fresh_store", {}, false, "音声のみ（会議ウィンドウ未検出）",
                         "info screen recording skipped: no meeting window detected "
                         "(screen_record_mode=meeting_window)"},
        ScreenChoiceCase{"meeting_window_switched_on", {{"screen_record_enabled", "true"}}, false,
                         "音声のみ（会議ウィンドウ未検出）",
                         "info screen recording skipped: no meeting window detected "
                         "(screen_record_mode=meeting_window)"},
        ScreenChoiceCase{"switched_off", {{"screen_record_enabled", "false"}}, false, "音声のみ", ""},
        ScreenChoiceCase{"full_screen",
                         {{"screen_record_enabled", "true"}, {"screen_record_mode", "\"full_screen\""}},
                         false,
                         // No X11 display here: the screen cannot be read.
                         "音声のみ（画面録画の権限が必要）",
                         "warning auto screen recording failed: the screen cannot be read (no X11 display) (err: recording "
                         "ended before screen capture could start)"},
        ScreenChoiceCase{"unreadable", {}, true, "音声のみ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a meeting becomes ready, the started application shares it to the
// user's team workspace on a task of its own.
TEST_F(SetupTest, AFinishedMeetingIsSharedToTheTeamWorkspaceOnceReady) {
  quil::testing::FakeTeamBackend team;
  team.add_token("tok-ayaka", "u-ayaka");
  team.add_workspace("ws-a", "営業部");
  team.add_member("ws-a", "u-ayaka", "member");
  env_.set("QUIL_SUPABASE_BASE_URL", team.url());
  env_.set("SUPABASE_ANON_KEY", std::string(quil::testing::FakeTeamBackend::kAnonKey));
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  ASSERT_TRUE(auth::replace_session(*app->try_state<auth::AuthState>(),
                                    auth::AuthSession{.access_token = "tok-ayaka", .user_id = "u-ayaka"}));
  {
    auto conn = app->try_state<db::DbState>()->lock();
    quil::testing::insert_meeting_row(**conn, {.id = "m-done", .status = "processing", .title = "週次定例"});
    ASSERT_TRUE(meetings::update_meeting_status(**conn, "m-done", "ready", std::nullopt, std::nullopt));
  }
  app->wait_idle();
  auto row = team.shared_meeting("m-done");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["workspace_id"], "ws-a");
  EXPECT_EQ((*row)["title"], "週次定例");
}

}  // namespace
}  // namespace quil::app::test

namespace quil::app::test {
namespace {

// What one feature's request to Gemini must look like.
struct StoredKeyFeature {
  const char* feature;
  const char* cmd;
  nlohmann::json args;
  const char* path;  // the Gemini request the feature makes
};

// A key saved in 設定 lands in the secret store (on a machine without a
// system store, the 0600 secrets.toml); every feature that calls Gemini
// must find it there, with no GEMINI_API_KEY in the environment.
TEST_F(SetupTest, TheGeminiKeySavedInSettingsServesEveryFeature) {
  secret_store_->set_available(false);
  ASSERT_TRUE(security::KeyManager(secret_store_, std::make_shared<security::SecretCache>())
                  .set_key("gemini_api_key", "gm-stored"));
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / ".quil" / "secrets.toml").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(std::getenv("GEMINI_API_KEY"), nullptr);

  quil::testing::FakeHttpServer gemini;
  constexpr const char* kEmbedPath = "/v1beta/models/gemini-embedding-001:embedContent";
  constexpr const char* kStreamPath = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
  constexpr const char* kGeneratePath = "/v1beta/models/gemini-2.5-flash:generateContent";
  gemini.on("POST", kEmbedPath, quil::testing::FakeResponse{.body = quil::testing::gemini_embedding(768)});
  gemini.on("POST", kGeneratePath,
            quil::testing::FakeResponse{.body = quil::testing::gemini_reply(nlohmann::json::array({{{"text", "据え置きです。"}}}))});
  gemini.on("POST", kStreamPath,
            quil::testing::FakeResponse{.body = "data: " +
                                          quil::testing::gemini_reply(nlohmann::json::array({{{"text", "据え置きです。"}}})) +
                                          "\n\n",
                                  .content_type = "text/event-stream"});
  env_.set("QUIL_GEMINI_BASE_URL", gemini.url());
  auto app = make_app();
  register_all_commands(app->commands());
  ASSERT_TRUE(setup(*app));
  {
    auto conn = app->try_state<db::DbState>()->lock();
    ASSERT_TRUE(conn);
    quil::testing::insert_meeting_row(**conn, {.id = "m-budget", .title = "予算会議"});
    const std::vector<float> vector(768, 0.25f);
    ASSERT_TRUE(rag::upsert_minutes_embedding(**conn, "m-budget", vector, "h1"));
    quil::testing::exec(**conn, "INSERT INTO knowledge_entries (id, source_type, source_id, title, content) "
                          "VALUES ('k1', 'meeting', 'm-budget', '予算会議', '来期の予算は据え置き')");
  }

  const StoredKeyFeature features[] = {
      {"asking", "ask_quil", {{"query", "予算はどうなった?"}, {"history", nlohmann::json::array()}}, kStreamPath},
      {"meaning search", "rag_hybrid_search", {{"query", "予算"}}, kEmbedPath},
      {"insights agent", "agent_smart_search", {{"userId", "u1"}, {"query", "予算"}}, kGeneratePath},
  };
  for (const auto& f : features) {
    SCOPED_TRACE(f.feature);
    const size_t before = gemini.requests().size();
    std::optional<shell::Reply> reply;
    std::mutex mutex;
    ASSERT_TRUE(app->dispatch(f.cmd, f.args, [&](shell::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
    }));
    app->wait_idle();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->has_value()) << reply->error();
    auto requests = gemini.requests();
    bool reached = false;
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("x-goog-api-key"), "gm-stored") << requests[i].target;
      reached = reached || requests[i].path == f.path;
    }
    EXPECT_TRUE(reached) << f.path;
  }
}

}  // namespace
}  // namespace quil::app::test
