#include "app/setup.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <date/tz.h>

#include "action_items/carry_over.hpp"
#include "action_items/overdue.hpp"
#include "action_items/priorities.hpp"
#include "action_items/tracker.hpp"
#include "app/env_files.hpp"
#include "app/fatal.hpp"
#include "audio/auto_stop_watchdog.hpp"
#include "audio/capture_manager.hpp"
#include "audio/convert.hpp"
#include "audio/playback.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "audit/audit.hpp"
#include "auth/backend.hpp"
#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "calendar/commands.hpp"
#include "calendar/optout.hpp"
#include "calendar/people.hpp"
#include "calendar/system_calendar.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "detection/auto_recorded.hpp"
#include "detection/calendar_autorecord.hpp"
#include "detection/notify.hpp"
#include "detection/monitor.hpp"
#include "detection/service.hpp"
#include "diagnostics/panic_hook.hpp"
#include "google/service.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"
#include "knowledge/ask.hpp"
#include "knowledge/dashboard.hpp"
#include "knowledge/entity_mentions.hpp"
#include "knowledge/kb.hpp"
#include "library/purge.hpp"
#include "library/search_connections.hpp"
#include "insights/generation.hpp"
#include "insights/rules.hpp"
#include "insights/suggestions.hpp"
#include "llm/notes_checks.hpp"
#include "llm/notes_engine.hpp"
#include "llm/gemini.hpp"
#include "llm/runtime.hpp"
#include "llm/sonnet.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/meetings.hpp"
#include "meetings/record_events.hpp"
#include "meetings/search_filter.hpp"
#include "meetings/search_rank.hpp"
#include "meetings/search_upkeep.hpp"
#include "nc/voice_isolator.hpp"
#include "pal/audio_system.hpp"
#include "rt_translate/subtitles.hpp"
#include "translation/manager.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/runtime.hpp"
#include "rag/commands.hpp"
#include "rag/minutes_index.hpp"
#include "preferences/preferences.hpp"
#include "recordings/folders.hpp"
#include "replacements/replacements.hpp"
#include "reward/rewards.hpp"
#include "reward/shrines.hpp"
#include "scheduler/audio_retention.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "screen_recorder/orphan_video.hpp"
#include "screen_recorder/commands.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/local_videos.hpp"
#include "screen_recorder/recording_start.hpp"
#include "screen_recorder/video_cloud.hpp"
#include "screen_recorder/video_cloud_upkeep.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "sync/queue.hpp"
#include "sync/commands.hpp"
#include "security/key_manager.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "shell/page_log.hpp"
#include "shell/window_commands.hpp"
#include "team_share/auto_share.hpp"
#include "tray/menu.hpp"
#include "type_mode/front_app_record.hpp"
#include "type_mode/sounds.hpp"
#include "type_mode/polish.hpp"
#include "type_mode/screen_context.hpp"
#include "type_mode/session.hpp"
#include "type_mode/settings_commands.hpp"
#include "type_mode/system_mute.hpp"
#include "type_mode/voice_ask.hpp"
#include "asr/scribe.hpp"
#include "updates/commands.hpp"
#include "type_mode/shortcut.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"
#include "weekly_digest/cycle.hpp"

extern char** environ;

namespace quil::app {

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> f) -> std::expected<void, std::string> {
    try {
      std::thread([f = std::move(f)] {
        util::install_signal_stack();
        util::name_this_thread("quil-startup");
        f();
      }).detach();
      return {};
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

SetupOptions default_setup_options(std::shared_ptr<pal::Platform> platform) {
  return {.env_dir = default_env_dir(), .platform = std::move(platform), .start_thread = detached_thread_starter()};
}

std::string SetupError::stop_message() const {
  return kind == Kind::Fatal ? message : "Failed to setup app: " + message;
}

namespace {

constexpr std::string_view kLogFileName = "Quil.log";
// A meeting still "processing" this long after its row was created is given up.
constexpr int64_t kStaleProcessingMinutes = 240;
// The voice-typing reminder: first after start-up, then again and again.
constexpr std::chrono::seconds kFirstReminderDelay{600};
constexpr std::chrono::seconds kReminderInterval{21'600};
constexpr std::string_view kReminderEvent = "type-mode://reminder";

std::shared_ptr<spdlog::logger> setup_log() { return util::logger("quil::app"); }

using StepResult = std::expected<void, SetupError>;

// What the steps hand on to later steps.
struct Context {
  shell::App& app;
  const SetupOptions& options;
  std::optional<db::Connection> conn;  // the store until DbState owns it
  std::shared_ptr<db::DbState> db;     // kept here too, so start-up threads can outlive the app handle
  recordings::RecordingFolders folders;
  int64_t audio_retention_days = preferences::UserPreferences{}.audio_retention_days;
  // This application's secret cache, shared by every key manager it makes.
  std::shared_ptr<security::SecretCache> secret_cache = std::make_shared<security::SecretCache>();

  const std::shared_ptr<pal::SecretStore>& secret_store() const { return options.platform->secret_store; }
  security::KeyManager keys() const { return security::KeyManager(secret_store(), secret_cache); }
};

std::unexpected<SetupError> fatal_stop(std::string_view message, std::string_view detail) {
  return std::unexpected(SetupError{SetupError::Kind::Fatal, fmt::format("{}: {}", message, detail)});
}

// For steps whose only failure is a broken store lock.
std::unexpected<SetupError> lock_stop(std::string_view message) {
  return fatal_stop(message, util::LockError{}.message());
}

// Runs f with the shared connection, or stops with message when its lock is broken.
template <class F>
StepResult with_store(Context& c, std::string_view message, F&& f) {
  auto held = c.db->lock();
  if (!held) return lock_stop(message);
  return f(**held);
}

// The ids whose uploaded videos are to go, handed to one task that is not
// awaited: long work, as the cloud store may keep it waiting.
void start_remote_deletes(shell::App& app, std::vector<std::string> ids) {
  if (ids.empty()) return;
  const auto* managed = app.try_state<screen_recorder::VideoCloud>();
  app.spawn_long([cloud = managed != nullptr ? *managed : screen_recorder::VideoCloud{}, ids = std::move(ids)] {
    screen_recorder::delete_r2_objects_best_effort(cloud, ids);
  });
}

// ---------------------------------------------------------------------------
// The steps, in the order of kSteps below.

StepResult register_logger(Context& c) {
  const auto& dir = c.app.paths().app_log;
  bool opened = util::init_logging({.dir = dir, .file_name = std::string(kLogFileName), .console = util::LogConsole::Stdout});
  if (!opened) {
    return std::unexpected(SetupError{SetupError::Kind::Returned,
                                      fmt::format("failed to open the log file {}", (dir / kLogFileName).string())});
  }
  c.app.manage_new<shell::PageLogForwarder>(c.app);  // the third output: the pages
  return {};
}

StepResult load_environment_files(Context& c) {
  load_env_files(c.options.env_dir);
  auto state = [](const char* name) { return std::getenv(name) != nullptr ? "set" : "missing"; };
  setup_log()->debug("env loaded: asr_key={}, llm_key={}", state("SONIOX_API_KEY"), state("ANTHROPIC_API_KEY"));
  return {};
}

StepResult create_app_data_dir(Context& c) {
  const auto& dir = c.app.paths().app_data;
  if (dir.empty()) return fatal_stop("failed to resolve app data directory", "no home folder is known");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fatal_stop("failed to create app data directory", ec.message());
  c.folders = recordings::RecordingFolders(dir);
  return {};
}

void make_private(const std::filesystem::path& path) {
  if (auto done = util::restrict_to_owner(path); !done) {
    setup_log()->warn("could not make {} private: {}", path.string(), done.error());
  }
}

// The store, the recordings, the secrets and the crash log are the user's
// alone, but an older build or the user may have left them looser (a 0755
// folder, a 0644 database). Each existing one is brought to 0700 (folders)
// or 0600 (files) before anything opens it; the logger already did the same
// for its folder and files. Never through a symbolic link.
StepResult make_files_private(Context& c) {
  const auto& data = c.app.paths().app_data;
  const auto db_file = data / db::kDbFileName;
  std::vector<std::filesystem::path> ours = {data, db_file, db_file.string() + "-wal", db_file.string() + "-shm",
                                             c.folders.recordings_dir(), c.folders.video_dir()};
  if (auto secrets = security::secrets_path()) {
    ours.push_back(secrets->parent_path());
    ours.push_back(*secrets);
  }
  if (auto crash_log = diagnostics::crash_log_path()) ours.push_back(*crash_log);
  if (!c.app.paths().home.empty()) ours.push_back(c.app.paths().home / ".quil" / "recordings");
  for (const auto& path : ours) make_private(path);
  return {};
}

StepResult open_store(Context& c) {
  auto conn = db::init_db(c.app.paths().app_data);
  if (!conn) return fatal_stop("failed to initialise database", conn.error().message());
  c.conn = std::move(*conn);
  return {};
}

StepResult create_startup_tables(Context& c) {
  db::Connection& conn = *c.conn;
  if (auto done = audit::create_audit_table(conn); !done) {
    return fatal_stop("failed to create audit_log table", done.error());
  }
  if (auto done = security::create_security_policies_table(conn); !done) {
    return fatal_stop("failed to create security_policies table", done.error());
  }
  if (auto done = action_items::create_action_items_table(conn); !done) {
    return fatal_stop("failed to create action_items_tracker table", done.error());
  }
  if (auto done = detection::create_autorecord_events_table(conn); !done) {
    return fatal_stop("failed to create calendar_autorecord_events table", done.error());
  }
  if (auto done = replacements::create_replacements_table(conn); !done) {
    return fatal_stop("failed to create replacements table", done.error());
  }
  if (auto done = replacements::seed_default_replacements(conn); !done) {
    setup_log()->warn("failed to seed default replacements: {}", done.error());
  }
  if (auto done = insights::seed_default_rules(conn); !done) {
    setup_log()->warn("failed to seed automation rules: {}", done.error());
  }
  reward::seed_shrines(conn);
  if (auto done = reward::create_reward_ledger(conn); !done) {
    return fatal_stop("failed to create rewarded_items table", done.error());
  }
  preferences::bootstrap_sync_e2ee_default(conn, security::sync_key_exists(c.keys()));
  if (auto done = meetings::seed_default_tags(conn); !done) {
    setup_log()->warn("failed to seed default tags: {}", done.error());
  }
  return {};
}

// The desktop calendar stays as the user left it at the last run.
StepResult restore_desktop_calendar_switch(Context& c) {
  if (auto* client = c.app.try_state<calendar::CalendarClientState>()) calendar::restore_calendar_switch(*c.db, *client);
  return {};
}

StepResult listen_to_record_events_step(Context&) {
  listen_to_record_events();
  return {};
}

StepResult register_db_state(Context& c) {
  c.db = std::make_shared<db::DbState>(std::move(*c.conn));
  c.conn.reset();
  c.app.manage(c.db);
  // Searches run on a connection of their own to the same file.
  if (!c.app.paths().app_data.empty()) {
    const auto file = c.app.paths().app_data / db::kDbFileName;
    // The key's state is made by a later step.
    auto key = security::field_key_source([&app = c.app] { return app.try_state<security::EncryptionState>(); });
    c.app.manage_new<library::SearchConnections>(file, key);
    c.app.manage_new<knowledge::ReportConnection>(file, key);
    // The knowledge base opens connections of its own to the same file.
    c.app.manage_new<knowledge::KnowledgeBaseState>(c.app.paths().app_data);
  }
  return {};
}

StepResult register_platform(Context& c) {
  c.app.manage(c.options.platform);
  c.app.manage_new<type_mode::FrontAppRecord>();
  return {};
}

StepResult register_key_manager(Context& c) {
  security::KeyManager manager = c.keys();
  security::migrate_env_secrets(manager);
  c.options.platform->secure_storage = std::make_unique<security::KeyManagerStorage>(manager);
  c.app.manage_new<security::KeyManagerState>(std::move(manager));
  return {};
}

// The identity client from the backend's address and key as they are now,
// and an empty session slot: the pages restore a stored session themselves.
StepResult register_identity(Context& c) {
  security::KeyManager keys = c.keys();
  c.app.manage_new<auth::AuthClientState>(auth::resolve_supabase_url(keys), auth::resolve_supabase_anon(keys));
  c.app.manage_new<auth::AuthState>();
  return {};
}

// The shared Google account client, and the secret store and services every
// short-lived client (pipeline, detection) is built over.
StepResult register_google_accounts(Context& c) {
  google::GoogleServices services;
  if (auto endpoints = google::GoogleEndpoints::from_env()) {
    services.endpoints = std::move(*endpoints);
  } else {
    setup_log()->warn("Google endpoints: {}; using Google's own", endpoints.error());
  }
  if (auto launcher = c.options.platform->launcher) {
    services.open_browser = [launcher](const std::string& url) { return launcher->open_link(url); };
  }
  // Attendees' names and photos: the accounts' contacts and directories,
  // through the process's six-hour cache.
  services.contacts = [](const std::vector<std::string>& tokens) {
    google::ContactsMap out;
    for (auto& [email, info] : calendar::fetch_contact_info_map(tokens)) {
      out.emplace(email, google::ContactInfo{info.display_name, info.photo_url});
    }
    return out;
  };
  google::GoogleCalendarClient::set_process_defaults(c.keys(), services);
  auto& state = c.app.manage_new<google::GoogleCalendarState>(google::GoogleCalendarClient::load(c.keys(), services));
  // The calendar commands reach Google through this: the shared client for
  // whether an account is linked, a fresh client for each read.
  c.app.manage_new<calendar::CalendarSources>(calendar::CalendarSources{
      .connected = [&state]() -> std::expected<bool, std::string> {
        auto held = state.lock();
        if (!held) return std::unexpected("Lock error: " + held.error().message());
        return (*held)->has_accounts();
      },
      .fresh = [](std::vector<std::string> selected_ids) -> std::unique_ptr<calendar::CalendarProvider> {
        auto client = std::make_unique<google::GoogleCalendarClient>(google::GoogleCalendarClient::create());
        client->set_selected_ids(std::move(selected_ids));
        return client;
      }});
  return {};
}

StepResult migrate_encryption_columns(Context& c) {
  return with_store(c, "failed to lock DB for encryption migration", [](db::Connection& conn) -> StepResult {
    if (auto done = security::migrate_encryption_columns(conn); !done) {
      return fatal_stop("failed to migrate encryption columns", done.error());
    }
    return {};
  });
}

// How the field key reaches the store: read from the system secret store
// when encryption is on, put onto the shared connection (so its reads
// decrypt and its writes encrypt) and published as EncryptionState; or,
// when it cannot be loaded, the state says the key is missing and the
// store refuses protected writes.
StepResult load_field_encryption_key(Context& c) {
  return with_store(c, "failed to lock DB for encryption init", [&c](db::Connection& conn) -> StepResult {
    c.app.manage_new<security::EncryptionState>(security::load_field_encryption(conn, c.secret_store()));
    return {};
  });
}

// A pass that turning encryption on left unfinished (killed, failed) runs
// to its end in the background, reporting progress to the pages.
StepResult finish_field_encryption(Context& c) {
  auto* state = c.app.try_state<security::EncryptionState>();
  auto held = state->lock();
  if (!held) return lock_stop("failed to lock encryption state");
  if ((*held)->key == nullptr || !(*held)->pending) return {};
  c.app.spawn([state, db = c.db, progress = security::progress_events(c.app)] {
    (void)security::finish_encryption(*state, *db, progress);  // logged and reported there; retried at the next start
  });
  return {};
}

StepResult create_recordings_dir(Context& c) {
  std::error_code ec;
  std::filesystem::create_directories(c.folders.recordings_dir(), ec);
  if (ec) return fatal_stop("failed to create recordings directory", ec.message());
  make_private(c.folders.recordings_dir());
  return {};
}

// The one capture manager (microphone and system sound through the audio
// server, spooled into the recordings folder), recording playback, the voice-activity
// orchestrator and where a finished recording's follow-up runs.
StepResult register_capture_states(Context& c) {
  // Never destroyed: capture threads may still be ending at exit.
  static auto* audio_system = pal::make_pulse_audio_system().release();
  c.app.manage(std::shared_ptr<pal::AudioSystem>(audio_system, [](pal::AudioSystem*) {}));
  c.app.manage(std::make_shared<audio::CaptureManagerState>(
      c.folders.recordings_dir(), audio::CaptureServices{*audio_system, audio::shared_system_audio()}));
  int64_t silence_timeout = preferences::UserPreferences{}.auto_record_silence_timeout_sec;
  if (auto held = c.db->lock()) {
    silence_timeout = db::get_auto_record_silence_timeout_sec(**held).value_or(silence_timeout);
  }
  // Recordings play through the output device on a thread of their own, and
  // so do dictation's start and stop sounds.
  try {
    c.app.manage(std::make_shared<audio::PlaybackManagerState>(*audio_system, c.folders));
    c.app.manage_new<type_mode::SoundPlayer>(*audio_system);
  } catch (const std::runtime_error& e) {
    return fatal_stop(e.what(), "the system refused a new thread");
  }
  // The virtual-microphone daemon, stopped until asked for.
  c.app.manage_new<audio::VirtualMicState>(audio::default_virtual_mic_services(*audio_system));
  // Two-way translation, idle until asked for.
  c.app.manage(std::make_shared<translation::BidirectionalManagerState>(translation::ManagerServices{
      std::shared_ptr<pal::AudioSystem>(audio_system, [](pal::AudioSystem*) {}), {}, {}, {}, {}, {}}));
  c.app.manage(std::make_shared<rt_translate::RtTranslateState>(rt_translate::SubtitleServices{
      std::shared_ptr<pal::AudioSystem>(audio_system, [](pal::AudioSystem*) {}), {}, std::nullopt}));
  c.app.manage_new<audio::AutoStopState>();
  c.app.manage_new<audio::VadOrchestratorState>(silence_timeout, audio::EventChannel::Sender{});
  auto hooks = std::make_shared<audio::RecordingHooks>();
  hooks->spawn = [&app = c.app](audio::RecordingHooks::Task task) { app.spawn(std::move(task)); };
  // Countdowns and watchdog ticks wait on one thread and run on the task
  // runtime; quitting drops what still waits.
  auto& delayed = c.app.manage_new<audio::DelayedTasks>(hooks->spawn);
  hooks->after = [&delayed](std::chrono::seconds delay, audio::RecordingHooks::Task task) {
    delayed.after(delay, std::move(task));
  };
  hooks->update_tray = [tray = c.options.platform->tray](bool recording) { audio::update_tray(tray.get(), recording); };
  c.app.manage(std::move(hooks));
  // The calendar events already recorded or declined (kept in the store
  // across restarts), and the notices to the user
  // (a click shows the main window on the page the notice is about).
  c.app.manage_new<detection::AutoRecordedEventsState>(c.db.get());
  c.app.manage_new<detection::Notifier>(
      c.app, c.options.platform->notification.get(),
      [&app = c.app](std::function<void()> task) { app.spawn(std::move(task)); },
      [&app = c.app](const detection::NotificationTarget& target) {
        app.post_main([&app, target] {
          (void)shell::cmd::open_main_window(app);
          app.emit("navigate", target);
        });
      });
  return {};
}

// Joins a screen video with its meeting audio (GStreamer).
screen_recorder::VideoMuxer screen_video_muxer() {
  return [](const screen_recorder::MuxRequest& r) {
    screen_recorder::MuxOutcome outcome;
    outcome.code = screen_recorder::scr_mux_audio(r.video_only.c_str(), r.audio.c_str(), r.output.c_str(),
                                                  r.offset_ms, &outcome.duration_sec);
    return outcome;
  };
}

// The recorder's stop, as the mux asks for it before joining.
screen_recorder::RecorderStop screen_recorder_stop() {
  return {.is_recording = [] { return screen_recorder::scr_is_recording() == 1; },
          .stop = [] { return static_cast<int>(screen_recorder::scr_stop_recording()); }};
}

// The screen-recording preferences as they stand; nullopt when unreadable.
std::optional<screen_recorder::ScreenRecordChoice> read_screen_record_choice(db::DbState* db) {
  if (db == nullptr) return std::nullopt;
  auto held = db->lock();
  if (!held) return std::nullopt;
  auto prefs = preferences::load_preferences(**held);
  if (!prefs) return std::nullopt;
  return screen_recorder::ScreenRecordChoice{prefs->screen_record_enabled, prefs->screen_record_mode};
}

// Milliseconds of meeting audio recorded so far; 0 when none records.
int64_t audio_elapsed_ms(shell::App& app) {
  auto* capture = app.try_state<audio::CaptureManagerState>();
  if (capture == nullptr) return 0;
  auto held = capture->lock();
  if (!held) return 0;
  return static_cast<int64_t>((*held)->recorded_milliseconds().value_or(0));
}

// Whether the meeting capture still records this meeting.
bool current_recording_is(shell::App& app, const std::string& meeting_id) {
  auto* capture = app.try_state<audio::CaptureManagerState>();
  if (capture == nullptr) return false;
  auto held = capture->lock();
  return held && (*held)->meeting_id() == meeting_id;
}

bool screen_text_enabled(db::DbState* db) {
  if (db == nullptr) return true;
  auto held = db->lock();
  if (!held) return true;
  auto prefs = preferences::load_preferences(**held);
  return !prefs || prefs->screen_text_capture_enabled;
}

// The screen recorder as recording starts and the page commands reach it.
screen_recorder::ScreenRecorderControl screen_recorder_control(shell::App& app, std::shared_ptr<db::DbState> db,
                                                               const recordings::RecordingFolders& folders) {
  return {
      .is_recording = [] { return screen_recorder::scr_is_recording() == 1; },
      .permission_granted = [] { return screen_recorder::scr_check_permission() == 1; },
      .current_recording_is = [&app](const std::string& id) { return current_recording_is(app, id); },
      .start = [&app, db, folders](const std::string& id, const std::string& app_class) {
        return screen_recorder::start_screen_recording(folders, id, app_class, audio_elapsed_ms(app),
                                                       screen_text_enabled(db.get()));
      }};
}

// Every recording that starts, however it was started, gets the screen
// recorder's start (screen recording or the notice why not) and is watched
// for the signs that its meeting is over (audio/auto_stop_watchdog.hpp).
// Every recording that stops has its screen video finished and joined with
// its audio, on the task runtime's long work.
StepResult listen_for_recording_starts(Context& c) {
  shell::App& app = c.app;
  c.app.manage_new<screen_recorder::ScreenRecorderInputs>(screen_recorder::ScreenRecorderInputs{
      .audio_elapsed_ms = [&app] { return audio_elapsed_ms(app); },
      .screen_text_enabled = [db = c.db] { return screen_text_enabled(db.get()); }});
  c.app.listen("recording://started", [&app, db = c.db, folders = c.folders](const nlohmann::json& payload) {
    const screen_recorder::RecordingStartServices services{
        .events = app,
        .read_choice = [&db] { return read_screen_record_choice(db.get()); },
        .capture_target = [&app]() -> std::optional<screen_recorder::ScreenCaptureTarget> {
          auto* hooks = app.try_state<audio::RecordingHooks>();
          std::function<int32_t()> mic = hooks != nullptr ? hooks->mic_in_use : std::function<int32_t()>();
          auto target = detection::meeting_capture_target(detection::MonitorServices{}, mic);
          if (!target) return std::nullopt;
          return screen_recorder::ScreenCaptureTarget{target->bundle_id, target->label};
        },
        .spawn = [&app](std::function<void()> task) { app.spawn_long(std::move(task)); },
        .recorder = screen_recorder_control(app, db, folders),
        .start_watchdog = [&app, &db](const std::string& meeting_id) {
          auto* capture = app.try_state<audio::CaptureManagerState>();
          auto* hooks = app.try_state<audio::RecordingHooks>();
          if (capture == nullptr || hooks == nullptr) return;
          const audio::RecordingScope scope{*capture, db.get(), app.try_state<audio::VadOrchestratorState>(), app,
                                            *hooks, app.try_state<audio::AutoStopState>()};
          audio::start_watchdog(scope, meeting_id);
        }};
    screen_recorder::on_recording_started(services, payload);
    // A recording of a scheduled meeting, however it started, keeps the
    // watchers from recording that event again.
    detection::mark_active_event_if_any(db.get(), app.try_state<detection::AutoRecordedEventsState>());
  });
  c.app.listen("recording://stopped", [&app, db = c.db, folders = c.folders](const nlohmann::json& payload) {
    if (!payload.is_object() || !payload.contains("meeting_id") || !payload.contains("audio_path")) return;
    const std::string meeting_id = payload.value("meeting_id", std::string());
    const std::string audio_path = payload.value("audio_path", std::string());
    const auto* cloud = app.try_state<screen_recorder::VideoCloudServices>();
    app.spawn_long([db, folders, meeting_id, audio_path, cloud] {
      screen_recorder::maybe_stop_and_mux(
          {.folders = folders, .db = db.get(), .mux = screen_video_muxer(), .recorder = screen_recorder_stop()},
          meeting_id, audio_path);
      // A video that was just stored ("local") goes to the cloud.
      std::optional<std::string> status;
      if (auto held = db->lock()) status = screen_recorder::upload_status_of(**held, meeting_id);
      if (cloud != nullptr && status == screen_recorder::kUploadLocal) {
        screen_recorder::upload_video_bg(*cloud, meeting_id);
      }
    });
  });
  return {};
}

// The post-recording pipeline: its runs go to the task runtime's long
// work, and a saved recording is handed to it.
StepResult register_pipeline(Context& c) {
  auto runtime = std::make_shared<pipeline::PipelineRuntime>();
  runtime->data_dir = c.app.paths().app_data;
  runtime->model_dir = meetings::default_model_dir();
  runtime->events = &c.app;
  // Runs wait minutes on the speech and notes services: long work, away
  // from the threads that answer the pages.
  runtime->spawn = [&app = c.app](std::function<void()> task) { app.spawn_long(std::move(task)); };
  pipeline::use_secret_store(*runtime, c.keys());
  // Runs open their own connections: each gets the field key, so runs read
  // and write the protected columns while encryption is on.
  runtime->attach_field_key = [state = c.app.try_state<security::EncryptionState>()](db::Connection& conn) {
    return security::attach_field_key(*state, conn);
  };
  runtime->notify_notes_ready = [notifier = c.app.try_state<detection::Notifier>()](const std::string& title) {
    notifier->send_notification("ノート完成", fmt::format("「{}」のAIノートが完成しました", title), "home");
  };
  runtime->notify_recording_discarded = [notifier = c.app.try_state<detection::Notifier>()](const std::string& title) {
    notifier->send_notification("自動録音", fmt::format("「{}」: {}", title, pipeline::kDiscardedEmptyRecordingMessage), "home");
  };
  // Notes come from the configured engines; their notices to the
  // administrator are shown without holding up the run.
  runtime->services.generate_notes = [keys = c.keys(), &app = c.app, platform = c.options.platform](
                                         const pipeline::NotesRequest& request) -> pipeline::NotesResult {
    llm::NotesServices services{keys, [&app, platform](std::string_view title, std::string_view body) {
                                  if (platform->notification == nullptr) return;
                                  app.spawn([platform, title = std::string(title), body = std::string(body)] {
                                    (void)platform->notification->send(title, body);
                                  });
                                }};
    return llm::generate_notes_with_fallback(request, services);
  };
  runtime->services.notes_engine_has_key = [keys = c.keys()] { return llm::notes_engine_has_key(keys); };
  runtime->services.transcript_too_short = llm::is_transcript_too_short;
  runtime->services.open_speaker_model = nc::open_speaker_embedder;
  runtime->services.find_numeric_hallucinations = [](const meetings::MeetingNotes& notes, std::string_view transcript) {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto& finding : llm::find_numeric_hallucinations(notes, transcript)) {
      found.emplace_back(std::move(finding.path), std::move(finding.token));
    }
    return found;
  };
  // The automatic team share of a finished meeting: a task of its own,
  // never awaited, that only logs.
  runtime->services.start_auto_team_share = [&app = c.app](const std::filesystem::path& data_dir,
                                                            const std::string& meeting_id) {
    app.spawn_long(
        [&app, data_dir, meeting_id] { team_share::run_auto_team_share_for_meeting(app, data_dir, meeting_id); });
  };
  // Once a meeting's notes are stored, its insight rules run by themselves,
  // and the meeting is shared to the team workspace.
  runtime->services.run_follow_ups = [&app = c.app, keys = c.keys(),
                                      weak = std::weak_ptr<pipeline::PipelineRuntime>(runtime)](
                                         const pipeline::FollowUpInput& input) {
    app.spawn_long([keys, weak, meeting_id = input.meeting_id] {
      auto runtime = weak.lock();
      if (runtime == nullptr) return;
      insights::InsightRun run{[runtime] { return runtime->open_store(); },
                               [keys] { return insights::insight_models_from_keychain_or_env(keys); },
                               llm::new_prompt_nonce};
      auto count = insights::generate_insights_for_meeting(run, meeting_id);
      if (!count) {
        util::logger("quil::insight")->warn("[insight] generation failed for {}: {}", meeting_id, count.error());
      } else if (*count > 0) {
        util::logger("quil::insight")->info("[insight] generated {} insight row(s) for {}", *count, meeting_id);
      }
    });
    if (auto runtime = weak.lock()) runtime->services.start_auto_team_share(input.data_dir, input.meeting_id);
  };
  c.app.try_state<audio::RecordingHooks>()->process_recording =
      [runtime](const std::string& meeting_id, const std::string& audio_path, uint64_t) {
        return pipeline::process_recording(*runtime, meeting_id, audio_path);
      };
  c.app.manage(std::move(runtime));
  return {};
}

// Meetings the last run left half-done: pipeline runs for those still
// "processing" with their audio, notes for "ready" ones without notes.
// Before the stale-meeting fix and the recorder's own recovery, which may
// change what these select.
StepResult recover_pipeline_meetings(Context& c) {
  auto started = pipeline::start_pipeline_recovery(*c.app.try_state<pipeline::PipelineRuntime>(), *c.db);
  if (!started) return lock_stop(started.error());
  return {};
}

// The language-model runtime, only when some provider is configured; the
// commands that need it are refused until the next start otherwise.
StepResult create_llm_runtime(Context& c) {
  std::string db_path = (c.app.paths().app_data / db::kDbFileName).string();
  auto runtime = llm::AppRuntime::from_env(std::move(db_path), c.keys());
  if (!runtime) {
    setup_log()->warn("AppRuntime init skipped: {}; pack/agent commands will fail until LLM keys present",
                runtime.error().message());
    return {};
  }
  c.app.manage_new<llm::AppRuntime>(std::move(*runtime));
  return {};
}

// Today's ranking of the action items asks Claude for JSON, with the key
// looked up afresh at every run.
StepResult register_ranking_model(Context& c) {
  c.app.manage(std::make_shared<action_items::RankingModel>(action_items::RankingModel{
      [keys = c.keys()]() -> std::optional<action_items::JsonCompletion> {
        auto client = llm::SonnetClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view system, std::string_view user) {
          return client.complete_json(system, user);
        };
      }}));
  return {};
}

// The minutes search embeds with Gemini and reranks with Claude, each
// client made afresh per search from the key configured then.
StepResult register_search_models(Context& c) {
  c.app.manage(std::make_shared<rag::SearchModels>(rag::SearchModels{
      [keys = c.keys()]() -> std::optional<rag::Embedder> {
        auto client = llm::GeminiClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view text) -> std::expected<std::vector<float>, std::string> {
          auto embedding = client.embed_text(text);
          if (!embedding) return std::unexpected(embedding.error().message());
          return std::move(*embedding);
        };
      },
      [keys = c.keys()]() -> std::optional<rag::JsonCompletion> {
        auto client = llm::SonnetClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view system, std::string_view user) {
          return client.complete_json(system, user);
        };
      }}));
  return {};
}

// Answers to the ask page's questions are written by Gemini, the client
// made afresh per question from the key configured then; the answer
// streams to the page as the model writes it.
StepResult register_ask_models(Context& c) {
  c.app.manage(std::make_shared<knowledge::AskModels>(knowledge::AskModels{
      [keys = c.keys()]() -> std::optional<knowledge::AnswerWriter> {
        auto client = llm::GeminiClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view system, std::string_view user, uint32_t max_tokens,
                                             const knowledge::AnswerDelta& on_delta)
                   -> std::expected<std::string, std::string> {
          auto text = client.stream_text(system, user, max_tokens, on_delta);
          if (!text) return std::unexpected(text.error().message());
          return std::move(*text);
        };
      }}));
  return {};
}

StepResult init_device_id(Context& c) {
  auto held = c.app.try_state<security::KeyManagerState>()->lock();
  std::expected<std::string, std::string> id = std::unexpected(std::string());
  if (held) id = (*held)->get_or_create_device_id();
  if (!id) {
    setup_log()->warn("device sync: device_id init failed");
    return {};
  }
  // The shared connection stamps its writes with it; a broken store lock
  // leaves them unstamped, as a failed id does.
  db::Connection::set_process_device_id(*id);
  if (auto conn = c.db->lock()) (*conn)->set_device_id(std::move(*id));
  return {};
}

// Device sync: the runtime the sync commands use, and the timer that runs
// a cycle every 300 seconds while device sync is on. A run does nothing
// while nobody is signed in (no fresh session).
StepResult start_sync_scheduler(Context& c) {
  auto runtime = std::make_shared<sync::SyncRuntime>(c.keys());
  runtime->data_dir = c.app.paths().app_data;
  if (auto conn = c.db->lock(); conn && !(*conn)->device_id().empty()) runtime->device_id = (*conn)->device_id();
  runtime->attach_key = [state = c.app.try_state<security::EncryptionState>()](db::Connection& conn) {
    return security::attach_field_key(*state, conn);
  };
  runtime->fresh_session = [&app = c.app]() -> std::optional<sync::SignedInSession> {
    auto session = auth::ensure_fresh_session(app);
    if (!session) return std::nullopt;
    return sync::SignedInSession{session->access_token, session->user_id};
  };
  c.app.manage(runtime);
  c.app.manage_new<sync::SyncScheduler>(runtime);
  return {};
}

// Files that a deletion killed after its commit left on disk go first, so
// no pass below meets them.
StepResult finish_pending_file_removals(Context& c) {
  if (auto done = library::finish_pending_removals(*c.db, c.folders); !done) return lock_stop(done.error());
  return {};
}

StepResult fix_stale_processing(Context& c) {
  return with_store(c, "failed to lock DB for stale meeting fix", [&c](db::Connection& conn) -> StepResult {
    auto fixed = meetings::fix_stale_processing_meetings(conn, kStaleProcessingMinutes, c.folders);
    if (!fixed) {
      setup_log()->warn("stale meeting fix failed: {}", fixed.error().message());
    } else if (*fixed > 0) {
      setup_log()->warn("fixed {} stale processing meeting(s) (>4h, no usable audio)", *fixed);
    }
    return {};
  });
}

// Recordings the last run left unfinished: interrupted ones are kept (their
// audio rebuilt from the capture's spools) and the user told; those saved at
// quit go on to the pipeline.
StepResult recover_recordings(Context& c) {
  audio::recover_interrupted_recordings(*c.db, c.options.platform->notification.get(), c.folders.recordings_dir(),
                                        *c.app.try_state<audio::RecordingHooks>());
  return {};
}

StepResult purge_short_error_meetings(Context& c) {
  auto remote = library::cleanup_short_error_meetings(*c.db, c.folders);
  if (!remote) return lock_stop(remote.error());
  start_remote_deletes(c.app, std::move(*remote));
  return {};
}

// Video-only files an interrupted recording left: finished, removed or set
// aside. Synchronous: the trash purge after it must not race it.
StepResult cleanup_orphan_videos(Context& c) {
  screen_recorder::cleanup_orphan_video_only({.folders = c.folders, .db = c.db.get(), .mux = screen_video_muxer(),
                                              .recorder = screen_recorder_stop()});
  return {};
}

StepResult purge_expired_trash(Context& c) {
  auto remote = library::cleanup_expired_trash(*c.db, c.folders, std::chrono::system_clock::now());
  if (!remote) return lock_stop(remote.error());
  start_remote_deletes(c.app, std::move(*remote));
  return {};
}

StepResult read_preferences(Context& c) {
  return with_store(c, "failed to lock DB for prefs", [&c](db::Connection& conn) -> StepResult {
    // An unreadable record means the defaults, without a log line.
    auto prefs = preferences::load_preferences(conn).value_or(preferences::UserPreferences{});
    audio::nc_enabled().store(prefs.noise_cancellation);
    c.audio_retention_days = prefs.audio_retention_days;
    return {};
  });
}

// Runs work once on a detached thread of its own. A broken store lock
// (work's one error) ends that thread only, through the crash path; the
// application goes on.
StepResult start_startup_thread(Context& c, std::function<std::expected<void, std::string>()> work) {
  auto started = c.options.start_thread([work = std::move(work)] {
    if (auto done = work(); !done) {
      diagnostics::report_caught_panic(
          std::make_exception_ptr(FatalError(fmt::format("{}: {}", done.error(), util::LockError{}.message()))));
    }
  });
  if (!started) return fatal_stop("failed to spawn thread", started.error());
  return {};
}

StepResult start_audio_cleanup_thread(Context& c) {
  return start_startup_thread(c, [db = c.db, folders = c.folders, days = c.audio_retention_days] {
    return scheduler::run_startup_audio_cleanup(*db, folders, days);
  });
}

// Embeds the minutes whose text changed since their embedding was made, at
// most one request a second, on connections of its own.
StepResult start_embedding_backfill_thread(Context& c) {
  auto models = c.app.try_state<rag::SearchModels>();
  std::optional<rag::Embedder> embed;
  if (models != nullptr && models->embedder) embed = models->embedder();
  if (!embed) {
    util::logger("quil::rag")->info("[rag] backfill: GEMINI_API_KEY not set, skipping");
    return {};
  }
  std::string path = (c.app.paths().app_data / db::kDbFileName).string();
  std::shared_ptr<const db::EncryptionKey> key;
  if (auto held = c.db->lock()) key = (*held)->field_key();
  return start_startup_thread(c, [path = std::move(path), embed = std::move(*embed), key = std::move(key)] {
    rag::backfill_embeddings(path, embed, util::sleep_for_real, key);
    return std::expected<void, std::string>();
  });
}

StepResult start_entity_backfill_thread(Context& c) {
  return start_startup_thread(c, [db = c.db] { return knowledge::run_startup_entity_backfill(*db); });
}

// Merges the transcript index's pieces one short step at a time, each step
// a task of its own, so quitting drops the rest and writers wait at most
// one step; the pause between steps lets them in.
void merge_search_index(shell::App& app, std::shared_ptr<db::Connection> own) {
  app.spawn([&app, own = std::move(own)]() mutable {
    auto more = meetings::merge_search_index_step(*own);
    if (!more) {
      setup_log()->warn("search index merge stopped: {}", more.error().message());
      return;
    }
    if (!*more) {
      setup_log()->info("search index merged into one piece");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    merge_search_index(app, std::move(own));
  });
}

// Searches read a per-block character filter (short searches of rare text)
// and a copy of the index's document lengths (ranking) of the shared
// connection, which cost a read of every segment and of every length to
// build: both are built in the background now, so the user's first search
// does not wait for them, on a connection of its own, so no store command
// waits for the reads either; the searches' connection takes them over at
// the end. That connection then merges the index's pieces, when it has many.
StepResult build_short_search_filter(Context& c) {
  c.app.spawn([&app = c.app, dir = c.app.paths().app_data] {
    auto own = db::init_db(dir);
    if (!own) {
      setup_log()->warn("short-search filter not built at start-up: {}", own.error().message());
      return;
    }
    meetings::SegmentTextFilter& built = meetings::SegmentTextFilter::of(*own);
    if (auto done = built.build(*own); !done) {
      setup_log()->warn("short-search filter not built at start-up: {}", done.error().message());
      return;
    }
    auto lengths = meetings::load_segment_lengths(*own);
    if (!lengths) setup_log()->warn("search lengths not read at start-up: {}", lengths.error().message());
    if (auto* searches = app.try_state<library::SearchConnections>()) {
      if (auto taken = searches->take_over(*own); !taken) {
        setup_log()->warn("search connection not opened at start-up: {}", taken.error());
      }
    }
    auto pieces = meetings::search_index_pieces(*own);
    if (pieces && *pieces > meetings::kMostSearchIndexPieces) {
      setup_log()->info("search index in {} pieces: merging them in the background", *pieces);
      merge_search_index(app, std::make_shared<db::Connection>(std::move(*own)));
    }
  });
  return {};
}

DelayedStart delayed_start(Context& c) {
  if (c.options.start_cycles_after) return c.options.start_cycles_after;
  auto* hooks = c.app.try_state<audio::RecordingHooks>();
  return [hooks](std::chrono::seconds delay, std::function<void()> task) { hooks->after(delay, std::move(task)); };
}

// Runs cycle now and then again every period, until the application ends.
void repeat_every(const DelayedStart& after, std::chrono::seconds period, const std::function<void()>& cycle) {
  cycle();
  after(period, [after, period, cycle] { repeat_every(after, period, cycle); });
}

// A connection of a background cycle's own, with the field key when
// encryption is on (a key that cannot be attached leaves it plain, and
// protected reads then fail the cycle).
std::function<db::Result<db::Connection>()> own_connection(Context& c) {
  return [dir = c.app.paths().app_data, state = c.app.try_state<security::EncryptionState>()] {
    auto conn = db::init_db(dir);
    if (conn && state != nullptr) (void)security::attach_field_key(*state, *conn);
    return conn;
  };
}

// The overdue reminder: shown on the pages (quil://notification) and as a
// system notification from a task of its own.
StepResult start_overdue_reminders(Context& c) {
  action_items::OverdueServices services{
      .open = own_connection(c),
      .notify = [&app = c.app, platform = c.options.platform](std::string_view title,
                                                              std::string_view body) -> std::expected<void, std::string> {
        app.emit("quil://notification", {{"title", title}, {"body", body}});
        app.spawn([platform, title = std::string(title), body = std::string(body)] {
          if (platform->notification != nullptr) (void)platform->notification->send(title, body);
        });
        return {};
      }};
  const DelayedStart after = delayed_start(c);
  after(action_items::kFirstOverdueCheck, [after, services] {
    repeat_every(after, action_items::kOverdueCheckPeriod, [services] {
      if (auto done = action_items::check_and_notify(services, std::chrono::system_clock::now()); !done) {
        util::logger("quil::overdue_notify")->warn("[overdue_notify] cycle failed: {}", done.error());
      }
    });
  });
  return {};
}

// Cloud copies of meeting videos: the signing service with the signed-in
// user's fresh token, the backend whose team-shared rows learn of a video,
// the two video settings, and upload progress to the pages.
StepResult register_video_cloud(Context& c) {
  shell::App& app = c.app;
  const screen_recorder::VideoCloud cloud{.access_token = [&app]() -> std::optional<std::string> {
    auto session = auth::ensure_fresh_session(app);
    if (!session) return std::nullopt;
    return session->access_token;
  }};
  c.app.manage_new<screen_recorder::VideoCloud>(cloud);
  c.app.manage_new<screen_recorder::VideoCloudServices>(screen_recorder::VideoCloudServices{
      .db = c.db.get(),
      .folders = c.folders,
      .cloud = cloud,
      .backend = [&app]() -> screen_recorder::BackendAddress {
        auto* state = app.try_state<auth::AuthClientState>();
        if (state == nullptr) return {};
        auto client = auth::copy_client(*state);
        if (!client) return {};
        return {client->base_url(), client->anon_key()};
      },
      .retention_days = [db = c.db]() -> std::optional<int64_t> {
        auto held = db->lock();
        if (!held) return std::nullopt;
        auto prefs = preferences::load_preferences(**held);
        if (!prefs) return std::nullopt;
        return prefs->video_retention_days;
      },
      .delete_local_after_upload = [db = c.db] {
        auto held = db->lock();
        if (!held) return false;
        auto prefs = preferences::load_preferences(**held);
        return prefs && prefs->video_delete_local_after_upload;
      },
      .events = &app,
      .spawn = [&app](std::function<void()> task) { app.spawn_long(std::move(task)); }});
  return {};
}

// The video upload retry (a pass every ten minutes, on long work), then the
// start-up maintenance of the cloud copies beside it.
StepResult start_video_upkeep(Context& c) {
  const auto* services = c.app.try_state<screen_recorder::VideoCloudServices>();
  if (services == nullptr) return {};
  const DelayedStart after = delayed_start(c);
  screen_recorder::spawn_video_upload_retry_task(
      std::make_shared<screen_recorder::VideoUploadRetry>(*services),
      [after, &app = c.app](std::chrono::seconds delay, std::function<void()> pass) {
        after(delay, [&app, pass = std::move(pass)] { app.spawn_long(pass); });
      });
  c.app.spawn_long([services = *services] { screen_recorder::startup_video_maintenance(services); });
  return {};
}

// The weekly digest to Slack and by e-mail, in the machine's time zone.
// Pre-meeting suggestions: one engine over the store's folder, its
// commands serialised by its lock.
StepResult register_suggestion_engine(Context& c) {
  c.app.manage_new<insights::SuggestionEngineState>(insights::SuggestionEngine(c.app.paths().app_data));
  return {};
}

StepResult start_weekly_digest(Context& c) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::current_zone();
  } catch (const std::exception& e) {
    setup_log()->warn("[weekly_digest] local time zone unknown, using UTC: {}", e.what());
  }
  if (zone == nullptr) zone = date::locate_zone("UTC");
  weekly_digest::DigestServices services{
      .open = own_connection(c),
      .keys = c.keys(),
      // The signed-in user's token, refreshed when close to expiry; nothing
      // while nobody is signed in (the e-mail digest then waits).
      .access_token = [&app = c.app]() -> std::expected<std::optional<std::string>, std::string> {
        auto session = auth::ensure_fresh_session(app);
        if (!session) return std::optional<std::string>();
        return std::optional<std::string>(session->access_token);
      },
      .zone = zone};
  const DelayedStart after = delayed_start(c);
  after(weekly_digest::kFirstDigestCheck, [after, services] {
    repeat_every(after, weekly_digest::kDigestCheckPeriod,
                 [services] { weekly_digest::run_digest_tick(services, std::chrono::system_clock::now()); });
  });
  return {};
}

// What the hotkeys drive: the floating bar, a meeting recording (as the
// page's toggle does) and voice typing.
hotkeys::HotkeyServices hotkey_services(Context& c) {
  shell::App& app = c.app;
  hotkeys::HotkeyServices services;
  services.show_floating_bar = [&app](std::string_view mode) { return shell::show_floating_window_impl(app, mode); };
  services.hide_floating_bar = [&app] { return shell::hide_floating_bar_impl(app); };
  services.toggle_recording = [&app]() -> std::expected<std::optional<std::string>, std::string> {
    auto* capture = app.try_state<audio::CaptureManagerState>();
    auto* hooks = app.try_state<audio::RecordingHooks>();
    if (capture == nullptr || hooks == nullptr) return std::unexpected("CaptureManagerState not managed");
    audio::RecordingScope scope{*capture, app.try_state<db::DbState>(), app.try_state<audio::VadOrchestratorState>(),
                                app, *hooks, app.try_state<audio::AutoStopState>()};
    auto toggled = audio::toggle_recording(scope);
    if (!toggled) return std::unexpected(toggled.error());
    if (*toggled) return std::optional<std::string>();
    std::optional<std::string> id;
    if (auto held = capture->lock()) id = (*held)->meeting_id();
    return std::optional<std::string>(id.value_or(std::string()));
  };
  services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  services.events = &app;
  services.db = c.db.get();
  auto session = [&app]() { return app.try_state<type_mode::VoiceTypingSession>(); };
  // A dictation from the keys shows the small bar with the running text
  // ("bar" mode of the floating window) until its text is pasted.
  services.type_mode_start = [session, &app]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto started = session()->type_mode_start();
    if (started) {
      if (auto shown = shell::show_floating_window_impl(app, "bar"); !shown) {
        setup_log()->warn("show_floating_window(bar) failed: {}", shown.error());
      }
    }
    return started;
  };
  services.type_mode_stop = [session, &app]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto stopped = session()->type_mode_stop();
    if (auto hidden = shell::hide_floating_bar_impl(app); !hidden) {
      setup_log()->warn("hide_floating_bar failed: {}", hidden.error());
    }
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  };
  services.voice_ask_start = [session, &app]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto* paster = app.try_state<hotkeys::Paster>();
    return session()->voice_ask_start([paster]() -> std::expected<std::optional<std::string>, std::string> {
      if (paster == nullptr) return std::optional<std::string>();
      auto selected = paster->get_selected_text();
      if (!selected) return std::unexpected(selected.error().message());
      return *selected;
    });
  };
  services.voice_ask_stop = [session]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto stopped = session()->voice_ask_stop();
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  };
  return services;
}

// What a dictation drives: the microphone, the realtime recogniser with
// the ElevenLabs key, pasting, the language models, the application in
// front, the store and the system sound.
type_mode::SessionServices voice_typing_services(Context& c) {
  shell::App& app = c.app;
  type_mode::SessionServices services;
  services.audio = app.try_state<pal::AudioSystem>();
  services.elevenlabs_key = [&app]() -> std::optional<std::string> {
    auto* keys = app.try_state<security::KeyManagerState>();
    if (keys == nullptr) return std::nullopt;
    auto held = keys->lock();
    if (!held) return std::nullopt;
    return asr::elevenlabs_api_key(**held);
  };
  auto* paster = app.try_state<hotkeys::Paster>();
  services.paste = [paster](std::string_view text) -> std::expected<void, std::string> {
    if (paster == nullptr) return std::unexpected(std::string("pasting is not available"));
    auto pasted = paster->paste_text_at_cursor(text);
    if (!pasted) return std::unexpected(pasted.error().message());
    return {};
  };
  auto* front = app.try_state<type_mode::FrontAppRecord>();
  services.soniox_key = [keys = c.keys()] { return asr::soniox_api_key(keys); };
  services.polish = [front, keys = c.keys()](std::string_view text) {
    return type_mode::llm_format_text(text, type_mode::PolishServices{.front = front,
                                                                      .capture_screen = [] { return type_mode::capture_screen_base64(); },
                                                                      .keys = &keys});
  };
  services.ask_transform = [keys = c.keys()](const std::optional<std::string>& selection, std::string_view instruction) {
    return type_mode::llm_ask_transform(selection, instruction, &keys);
  };
  services.window = c.options.platform->active_window.get();
  services.front = front;
  services.events = &app;
  services.emit_to = [&app](std::string_view label, const std::string& event, const nlohmann::json& payload) {
    app.emit_to(std::string(label), event, payload);
  };
  services.db = c.db.get();
  services.mute = [](const std::atomic<bool>& running) { type_mode::system_mute().mute(running, {}); };
  services.unmute = [] { type_mode::system_mute().unmute(); };
  if (auto* sounds = app.try_state<type_mode::SoundPlayer>()) {
    services.start_sound = [sounds] { type_mode::play_start_sound(*sounds); };
    services.stop_sound = [sounds] { type_mode::play_stop_sound(*sounds); };
  }
  services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  services.notify = [&app, platform = c.options.platform](std::string_view title, std::string_view body) {
    if (platform->notification == nullptr) return;
    app.spawn([platform, title = std::string(title), body = std::string(body)] {
      (void)platform->notification->send(title, body);
    });
  };
  return services;
}

// The hotkey slots with their default keys, grabbed on the desktop (a
// headless run grabs nothing); pasting into other applications.
StepResult register_global_hotkeys(Context& c) {
  auto& keys = c.app.manage_new<hotkeys::Hotkeys>(hotkey_services(c));
  c.app.manage_new<hotkeys::Paster>();
  auto& voice_typing = c.app.manage_new<type_mode::VoiceTypingSession>(voice_typing_services(c));
  c.app.manage_new<type_mode::TypeModeStatusSource>(
      type_mode::TypeModeStatusSource{[&voice_typing] { return voice_typing.try_active(); }});
  if (!c.options.platform->desktop_keyboard) return {};
  if (auto registered = keys.register_hotkeys(); !registered) {
    setup_log()->error("failed to register global hotkeys: {}", registered.error());
  }
  return {};
}

StepResult restore_hotkey_bindings(Context& c) {
  c.app.try_state<hotkeys::Hotkeys>()->restore_hotkey_bindings();
  return {};
}

StepResult restore_cmd_hold_binding(Context& c) {
  if (auto held = c.db->lock()) c.app.try_state<hotkeys::Hotkeys>()->restore_cmd_hold_binding(**held);
  return {};
}

// The Command hold and the fallback keys, then the function keys' tap; a
// desktop without X11 logs why and goes on without them.
StepResult start_keyboard_monitors(Context& c) {
  if (!c.options.platform->desktop_keyboard) return {};
  auto* keys = c.app.try_state<hotkeys::Hotkeys>();
  if (auto started = keys->start_key_monitors(); !started) {
    setup_log()->warn("cmd_key: key monitors not started: {}", started.error());
  }
  if (auto started = keys->start_event_tap(); !started) setup_log()->warn("{}", started.error());
  return {};
}

StepResult enable_floating_hover(Context& c) {
  shell::prepare_floating_windows(c.app);
  return {};
}

// Starts the installed release in place of this process: the new program
// first, then this one quits the ordinary way.
void restart_into(shell::App& app, const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives this process
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    setup_log()->error("updater: could not start {}: {}", path, std::generic_category().message(err));
    return;
  }
  app.request_exit();
}

// The update service the Settings page and the tray share. An install
// killed half-way (a crash, a power cut) left its unpacking folder in the
// install root; no install runs yet, so it goes now.
StepResult register_updater(Context& c) {
  updates::remove_unfinished_installs(updates::running_install_root());
  auto& service = c.app.manage_new<updates::UpdateService>();
  service.is_recording = [&app = c.app] {
    return updates::capture_is_recording(app.try_state<audio::CaptureManagerState>());
  };
  service.restart = [&app = c.app](const std::filesystem::path& program) { restart_into(app, program); };
  return {};
}

// A linked account's event as the tray shows it: an all-day event keeps
// its plain dates, which the tray's rules read as such.
calendar::CalendarEvent tray_event(const google::GoogleCalendarEvent& event) {
  calendar::CalendarEvent out{.id = event.id, .title = event.title, .description = event.description,
                              .start = event.start_time, .end = event.end_time, .conference_url = event.meeting_url};
  for (const std::string& email : event.attendees) {
    calendar::Attendee attendee{.email = email};
    std::string key = email;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto name = event.attendee_names.find(key); name != event.attendee_names.end()) attendee.display_name = name->second;
    if (auto photo = event.attendee_photos.find(key); photo != event.attendee_photos.end()) attendee.photo_url = photo->second;
    out.attendees.push_back(std::move(attendee));
  }
  return out;
}

tray::TrayServices tray_services(Context& c) {
  tray::TrayServices services;
  services.fetch_events = c.options.tray_events;
  if (!services.fetch_events) {
    // The linked Google accounts' upcoming events; nothing while no account
    // is linked.
    services.fetch_events = [google = c.app.try_state<google::GoogleCalendarState>(),
                             db = c.db](int hours) -> std::expected<std::optional<std::vector<calendar::CalendarEvent>>, std::string> {
      if (google == nullptr) return std::nullopt;
      {
        auto held = google->lock();
        if (!held) return std::unexpected("Lock error: " + held.error().message());
        if (!(*held)->has_accounts()) return std::nullopt;
      }
      auto events = google::upcoming_events(*google, *db, static_cast<uint32_t>(std::max(hours, 0)));
      if (!events) return std::unexpected(events.error());
      std::vector<calendar::CalendarEvent> out;
      out.reserve(events->size());
      for (const auto& event : *events) out.push_back(tray_event(event));
      return out;
    };
  }
  // The desktop calendar's events join the Google ones while its switch is on.
  services.fetch_events = detection::upcoming_with_desktop_calendar(
      std::move(services.fetch_events), c.app.try_state<calendar::CalendarClientState>());
  services.notify = [&app = c.app, platform = c.options.platform](std::string_view title, std::string_view body) {
    if (platform->notification == nullptr) return;
    app.spawn([platform, title = std::string(title), body = std::string(body)] {
      (void)platform->notification->send(title, body);
    });
  };
  services.open_link = [platform = c.options.platform](const std::string& link) -> std::expected<void, std::string> {
    if (!platform->launcher) return std::unexpected(std::string("no desktop launcher"));
    return platform->launcher->open_link(link);
  };
  // The event's "never record or use" switch, flipped.
  services.toggle_optout = [db = c.db](const std::string& event_id) -> std::expected<void, std::string> {
    auto held = db->lock();
    if (!held) return std::unexpected(db::lock_error_text(held.error()));
    auto opted = calendar::is_opted_out(**held, event_id);
    if (!opted) return std::unexpected(opted.error().message());
    auto set = calendar::set_optout(**held, event_id, !*opted, std::nullopt);
    if (!set) return std::unexpected(set.error().message());
    return {};
  };
  return services;
}

// The tray starts with its idle look; a tray that cannot be built ends
// start-up with its error, before the meeting monitors and the reminder.
// Recording starts and stops then reach the tray's icon and menu too.
StepResult build_tray(Context& c) {
  const auto& tray = c.options.platform->tray;
  if (tray == nullptr) return std::unexpected(SetupError{SetupError::Kind::Returned, "no tray icon"});
  if (auto set = tray->set_status(false, audio::kTrayIdleTooltip); !set) {
    return std::unexpected(SetupError{SetupError::Kind::Returned, set.error().message()});
  }
  std::shared_ptr<tray::TrayIconView> view = c.options.make_tray_view ? c.options.make_tray_view(c.app) : nullptr;
  if (view == nullptr) view = std::make_shared<tray::RecordedTrayView>();
  auto& icon = c.app.manage_new<tray::Tray>(c.app, std::move(view), tray_services(c));
  icon.start();
  if (auto* hooks = c.app.try_state<audio::RecordingHooks>()) {
    hooks->update_tray = [look = std::move(hooks->update_tray), &icon](bool recording) {
      if (look) look(recording);
      icon.recording_changed(recording);
    };
  }
  return {};
}

// The meeting-application monitor and the calendar auto-record poller,
// polling on the task runtime through the delayed tasks (quitting drops
// their next polls).
StepResult start_meeting_monitors(Context& c) {
  shell::App& app = c.app;
  const audio::RecordingScope recording{*app.try_state<audio::CaptureManagerState>(), c.db.get(),
                                        app.try_state<audio::VadOrchestratorState>(), app,
                                        *app.try_state<audio::RecordingHooks>(), app.try_state<audio::AutoStopState>()};
  const detection::DetectionScope scope{recording, app.try_state<detection::AutoRecordedEventsState>(),
                                        app.try_state<audio::VirtualMicState>(), app.try_state<detection::Notifier>()};
  detection::MonitorServices monitor;
  monitor.own_pid = static_cast<uint32_t>(::getpid());
  auto timings = detection::WatcherTimings::from_env(monitor.grace);
  auto& watchers = app.manage_new<detection::MeetingWatchers>(
      scope, std::move(monitor), detection::PollerServices{.feed = detection::with_desktop_calendar(
                 detection::google_calendar_feed(c.db.get()), app.try_state<calendar::CalendarClientState>())},
      *app.try_state<audio::DelayedTasks>(), timings);
  watchers.start_app_monitor();
  watchers.spawn_calendar_autorecord();
  return {};
}

// Emits the reminder now, then waits the interval for the next one; the
// shortcut is read afresh each time.
void remind_of_type_mode(shell::App& app, const DelayedStart& after) {
  auto* keys = app.try_state<hotkeys::Hotkeys>();
  const std::string accel = keys ? keys->current_type_mode_accelerator() : type_mode::current_type_mode_accelerator();
  app.emit(std::string(kReminderEvent), type_mode::format_reminder_payload(accel));
  after(kReminderInterval, [&app, after] { remind_of_type_mode(app, after); });
}

StepResult start_type_mode_reminder(Context& c) {
  DelayedStart after = c.options.start_after;
  if (!after) {
    auto* hooks = c.app.try_state<audio::RecordingHooks>();
    after = [hooks](std::chrono::seconds delay, std::function<void()> task) { hooks->after(delay, std::move(task)); };
  }
  after(kFirstReminderDelay, [&app = c.app, after] { remind_of_type_mode(app, after); });
  return {};
}

struct Step {
  std::string_view name;
  StepResult (*run)(Context&);
};

// The start-up order. Each later step may rely on everything registered by
// the steps above it.
constexpr Step kSteps[] = {
    {"logger", register_logger},
    {"environment files", load_environment_files},
    {"platform", register_platform},
    {"application-data directory", create_app_data_dir},
    {"private files", make_files_private},
    {"store", open_store},
    {"start-up tables and seeds", create_startup_tables},
    {"DbState", register_db_state},
    {"record-event listeners", listen_to_record_events_step},
    {"secret store", register_key_manager},
    {"identity", register_identity},
    {"encryption columns", migrate_encryption_columns},
    {"field-encryption key", load_field_encryption_key},
    {"unfinished field encryption", finish_field_encryption},
    {"recordings directory", create_recordings_dir},
    {"capture manager", register_capture_states},
    {"video cloud", register_video_cloud},
    {"recording-start listener", listen_for_recording_starts},
    {"pipeline", register_pipeline},
    {"language-model runtime", create_llm_runtime},
    {"action-item ranking model", register_ranking_model},
    {"minutes search models", register_search_models},
    {"ask models", register_ask_models},
    {"device id", init_device_id},
    {"sync scheduler", start_sync_scheduler},
    {"Google accounts", register_google_accounts},
    // The recovery and clean-up passes.
    {"pending file removals", finish_pending_file_removals},
    {"unfinished pipeline runs", recover_pipeline_meetings},
    {"stale processing meetings", fix_stale_processing},
    {"interrupted recordings", recover_recordings},
    {"short error meetings", purge_short_error_meetings},
    {"orphan video-only files", cleanup_orphan_videos},
    {"expired trash", purge_expired_trash},
    {"video upload retry and maintenance", start_video_upkeep},
    {"preferences", read_preferences},
    {"desktop calendar switch", restore_desktop_calendar_switch},
    {"audio clean-up thread", start_audio_cleanup_thread},
    {"entity back-fill thread", start_entity_backfill_thread},
    {"embedding back-fill thread", start_embedding_backfill_thread},
    {"short-search filter", build_short_search_filter},
    {"overdue reminders", start_overdue_reminders},
    {"weekly digest", start_weekly_digest},
    {"suggestion engine", register_suggestion_engine},
    {"global hotkeys", register_global_hotkeys},
    {"saved hotkey bindings", restore_hotkey_bindings},
    {"command-key hold", restore_cmd_hold_binding},
    {"keyboard monitors", start_keyboard_monitors},
    {"floating windows", enable_floating_hover},
    {"updater", register_updater},
    {"tray", build_tray},
    {"meeting monitors", start_meeting_monitors},
    {"voice-typing reminder", start_type_mode_reminder},
};

}  // namespace

void listen_to_record_events() {
  static std::once_flag wired;
  std::call_once(wired, [] {
    meetings::RecordEvents& events = meetings::record_events();
    knowledge::listen(events);
    sync::listen(events);
    action_items::listen(events);
    rag::listen(events);
  });
}

std::expected<void, SetupError> run_setup(shell::App& app, const SetupOptions& options) {
  Context context{.app = app, .options = options};
  for (const Step& step : kSteps) {
    setup_log()->debug("set-up: {}", step.name);
    if (auto done = step.run(context); !done) return done;
  }
  return {};
}

}  // namespace quil::app
