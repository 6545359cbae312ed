#include "app/setup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/env_files.hpp"
#include "app/fatal.hpp"
#include "app/modules.hpp"
#include "app/store.hpp"
#include "audio/auto_stop_watchdog.hpp"
#include "automation/tools.hpp"
#include "audio/capture_manager.hpp"
#include "audio/mic_watch.hpp"
#include "audio/playback.hpp"
#include "audio/preference_accessors.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "detection/auto_recorded.hpp"
#include "detection/notify.hpp"
#include "diagnostics/panic_hook.hpp"
#include "knowledge/dashboard.hpp"
#include "knowledge/kb.hpp"
#include "library/search_connections.hpp"
#include "llm/notes_checks.hpp"
#include "llm/notes_engine.hpp"
#include "meetings/follow_ups.hpp"
#include "meetings/meetings.hpp"
#include "meetings/record_events.hpp"
#include "nc/voice_isolator.hpp"
#include "pal/audio_system.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/runtime.hpp"
#include "preferences/preferences.hpp"
#include "recordings/folders.hpp"
#include "rt_translate/subtitles.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "shell/page_log.hpp"
#include "shell/window_commands.hpp"
#include "translation/manager.hpp"
#include "tray/module.hpp"
#include "type_mode/front_app_record.hpp"
#include "type_mode/sounds.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

namespace quil::app {

SetupOptions default_setup_options(std::shared_ptr<pal::Platform> platform) {
  return {.env_dir = default_env_dir(), .platform = std::move(platform)};
}

std::string SetupError::stop_message() const {
  return kind == Kind::Fatal ? message : "Failed to setup app: " + message;
}

namespace {

constexpr std::string_view kLogFileName = "Quil.log";

std::shared_ptr<spdlog::logger> setup_log() { return util::logger("quil::app"); }

using module::fatal_stop;
using module::lock_stop;
using module::StepResult;

// The application as start-up steps see it. Managed by the application, so
// what the steps leave behind may hold on to it until exit.
class Context final : public module::StartupContext {
 public:
  Context(shell::App& app, const SetupOptions& options)
      : app(app), options(options), modules(this->options.modules.empty() ? all_modules() : this->options.modules) {
    handoff_.manage(std::make_shared<std::shared_ptr<security::SecretCache>>(secret_cache));
    handoff_.manage(std::make_shared<tray::TrayChoices>(tray::TrayChoices{options.make_tray_view, options.tray_events}));
    if (!this->options.start_thread) {
      this->options.start_thread = app.manage_new<module::BackgroundThreads>().starter();
    }
  }

  CommandHost& host() override { return app; }
  StateRegistry& handoff() override { return handoff_; }
  const std::shared_ptr<pal::Platform>& platform() override { return options.platform; }
  const std::shared_ptr<db::DbState>& db() override { return db_; }
  const recordings::RecordingFolders& folders() override { return folders_; }
  std::function<db::Result<db::Connection>()> own_connection() override {
    // A key that cannot be attached leaves the connection plain, and
    // protected reads then fail the cycle.
    return [dir = app.paths().app_data, state = app.try_state<security::EncryptionState>()] {
      auto conn = db::init_db(dir);
      if (conn && state != nullptr) (void)security::attach_field_key(*state, *conn);
      return conn;
    };
  }
  void spawn(std::function<void()> f) override { app.spawn(std::move(f)); }
  void spawn_long(std::function<void()> f) override { app.spawn_long(std::move(f)); }
  void spawn_thread(util::ThreadName name, std::function<void()> f) override {
    app.spawn_thread(name, std::move(f));
  }
  void post_main(std::function<void()> f) override { app.post_main(std::move(f)); }
  void listen(std::string event, std::function<void(const nlohmann::json&)> listener) override {
    app.listen(std::move(event), std::move(listener));
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    app.emit_to(label, event, payload);
  }
  void request_exit() override { app.request_exit(); }
  std::expected<void, std::string> show_floating_bar(std::string_view mode) override {
    return shell::show_floating_window_impl(app, mode);
  }
  std::expected<void, std::string> hide_floating_bar() override { return shell::hide_floating_bar_impl(app); }
  void open_main_window_at(const nlohmann::json& target) override {
    app.post_main([&app = app, target] {
      (void)shell::cmd::open_main_window(app);
      app.emit("navigate", target);
    });
  }
  const module::ThreadStarter& start_thread() override { return options.start_thread; }
  StepResult start_startup_thread(std::function<std::expected<void, std::string>(std::stop_token)> work) override {
    auto started = options.start_thread([work = std::move(work)](std::stop_token stop) {
      if (auto done = work(stop); !done) {
        diagnostics::report_caught_panic(
            std::make_exception_ptr(FatalError(fmt::format("{}: {}", done.error(), util::LockError{}.message()))));
      }
    });
    if (!started) return fatal_stop("failed to spawn thread", started.error());
    return {};
  }
  module::DelayedStart cycles_after() override { return options.start_cycles_after ? options.start_cycles_after : delayed(); }
  module::DelayedStart reminder_after() override { return options.start_after ? options.start_after : delayed(); }

  // The application's delayed tasks (real time; quitting drops them).
  module::DelayedStart delayed() {
    auto* hooks = app.try_state<audio::RecordingHooks>();
    return [hooks](std::chrono::seconds delay, std::function<void()> task) { hooks->after(delay, std::move(task)); };
  }

  shell::App& app;
  SetupOptions options;
  // The modules this start assembles: the options' own, else the module list.
  const std::vector<module::Module>& modules;
  std::optional<db::Connection> conn;  // the store until DbState owns it
  std::shared_ptr<db::DbState> db_;    // kept here too, so start-up threads can outlive the app handle
  recordings::RecordingFolders folders_;
  // This application's secret cache, shared by every key manager it makes.
  std::shared_ptr<security::SecretCache> secret_cache = std::make_shared<security::SecretCache>();
  StateRegistry handoff_;

  security::KeyManager keys() const { return security::KeyManager(options.platform->secret_store, secret_cache); }
};

// ---------------------------------------------------------------------------
// The steps that span the modules.

StepResult register_logger(Context& c) {
  const auto& dir = c.app.paths().app_log;
  bool opened = util::init_logging({.dir = dir, .file_name = std::string(kLogFileName), .console = util::LogConsole::Stdout});
  if (!opened) {
    return std::unexpected(module::StepError{module::StepError::Kind::Returned,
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
  c.folders_ = recordings::RecordingFolders(dir);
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
                                             c.folders_.recordings_dir(), c.folders_.video_dir()};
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

StepResult register_db_state(Context& c) {
  c.db_ = std::make_shared<db::DbState>(std::move(*c.conn));
  c.conn.reset();
  c.app.manage(c.db_);
  // The knowledge base opens connections of its own to the same file.
  if (!c.app.paths().app_data.empty()) c.app.manage_new<knowledge::KnowledgeBaseState>(c.app.paths().app_data);
  return {};
}

// Searches and reports run on connections of their own to the same file,
// reading the protected columns with the field key of the moment.
StepResult register_search_connections(Context& c) {
  if (c.app.paths().app_data.empty()) return {};
  const auto file = c.app.paths().app_data / db::kDbFileName;
  auto key = security::field_key_source([state = c.app.try_state<security::EncryptionState>()] { return state; });
  c.app.manage_new<library::SearchConnections>(file, key);
  c.app.manage_new<knowledge::ReportConnection>(file, key);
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

// The one capture manager (microphone and system sound through the audio
// server, spooled into the recordings folder), recording playback, the voice-activity
// orchestrator and where a finished recording's follow-up runs.
StepResult register_capture_states(Context& c) {
  // Never destroyed: capture threads may still be ending at exit.
  static auto* audio_system = pal::make_pulse_audio_system().release();
  c.app.manage(std::shared_ptr<pal::AudioSystem>(audio_system, [](pal::AudioSystem*) {}));
  c.app.manage(std::make_shared<audio::CaptureManagerState>(
      c.folders_.recordings_dir(), audio::CaptureServices{*audio_system, audio::shared_system_audio()}));
  int64_t silence_timeout = preferences::UserPreferences{}.auto_record_silence_timeout_sec;
  if (auto held = c.db_->lock()) {
    silence_timeout = audio::get_auto_record_silence_timeout_sec(**held).value_or(silence_timeout);
  }
  // Recordings play through the output device on a thread of their own, and
  // so do dictation's start and stop sounds.
  try {
    c.app.manage(std::make_shared<audio::PlaybackManagerState>(*audio_system, c.folders_));
    c.app.manage_new<type_mode::SoundPlayer>(*audio_system);
  } catch (const std::runtime_error& e) {
    return fatal_stop(e.what(), "the system refused a new thread");
  }
  // The pages' microphone line follows devices that come and go; the audio
  // server may be slow to answer, so the watch starts on the task runtime.
  auto& mic_watch = c.app.manage_new<audio::MicWatch>(*audio_system, c.app);
  c.app.spawn([&mic_watch] { (void)mic_watch.start(); });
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
  c.app.manage_new<detection::AutoRecordedEventsState>(c.db_.get());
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
  // What follows a meeting's notes (insight rules, the team share) listens to
  // the meeting records' events.
  c.app.try_state<audio::RecordingHooks>()->process_recording =
      [runtime](const std::string& meeting_id, const std::string& audio_path,
                uint64_t) -> std::expected<void, std::string> {
        // The run keeps its failure with the meeting; the hook only logs.
        if (auto started = pipeline::process_recording(*runtime, meeting_id, audio_path); !started) {
          return std::unexpected(started.error().text());
        }
        return {};
      };
  c.app.manage(std::move(runtime));
  return {};
}

StepResult enable_floating_hover(Context& c) {
  shell::prepare_floating_windows(c.app);
  return {};
}

// Every module's tables, then their seeds, in the order of the module list.
StepResult create_startup_tables(Context& c) {
  if (auto made = create_module_tables(*c.conn, c.modules); !made) {
    return fatal_stop("failed to initialise database", made.error().message());
  }
  for (const module::Module& feature : c.modules) {
    if (feature.seed_tables == nullptr) continue;
    if (auto done = feature.seed_tables(*c.conn, c); !done) return done;
  }
  return {};
}

StepResult listen_to_record_events_step(Context&) {
  listen_to_record_events();
  return {};
}

// A start-up step that takes this long or longer is logged with its time.
constexpr auto kSlowStartUpStep = std::chrono::milliseconds(50);

template <StepResult (*run)(Context&)>
StepResult app_step(module::StartupContext& c) {
  return run(static_cast<Context&>(c));
}

// The steps above, the app's own, ordered among every module's by what each
// runs after.
const module::Module& app_module() {
  static const module::Module app = {
      .name = "app",
      .steps = {
          {"logger", {}, app_step<register_logger>},
          {"environment files", {"logger"}, app_step<load_environment_files>},
          {"platform", {}, app_step<register_platform>},
          {"application-data directory", {"logger"}, app_step<create_app_data_dir>},
          // Before anything opens what it makes private.
          {"private files", {"application-data directory"}, app_step<make_files_private>},
          {"store", {"private files"}, app_step<open_store>},
          {"start-up tables and seeds", {"store"}, app_step<create_startup_tables>},
          {"DbState", {"start-up tables and seeds"}, app_step<register_db_state>},
          // Before any step writes a meeting record.
          {"record-event listeners", {}, app_step<listen_to_record_events_step>},
          // The credentials move once the environment files are read and the
          // secrets file is private.
          {"secret store", {"environment files", "private files"}, app_step<register_key_manager>},
          {"search connections", {"field-encryption key"}, app_step<register_search_connections>},
          {"capture manager", {"DbState", "recordings directory"}, app_step<register_capture_states>},
          {"pipeline", {"capture manager", "secret store", "field-encryption key"}, app_step<register_pipeline>},
          {"floating windows", {"logger"}, app_step<enable_floating_hover>},
      }};
  return app;
}

std::expected<std::vector<PlacedStep>, std::string> order_of(const std::vector<module::Module>& modules) {
  std::vector<const module::Module*> listed = {&app_module()};
  for (const module::Module& feature : modules) listed.push_back(&feature);
  return order_steps(listed);
}

}  // namespace

void listen_to_record_events() {
  static std::once_flag wired;
  std::call_once(wired, [] {
    meetings::RecordEvents& events = meetings::record_events();
    for (const module::Module& feature : all_modules()) {
      if (feature.listen != nullptr) feature.listen(events);
    }
  });
}

std::expected<std::vector<PlacedStep>, std::string> start_up_order() { return order_of(all_modules()); }

std::expected<void, SetupError> assemble_extension_points(shell::App& app, const std::vector<module::Module>& modules) {
  auto targets = meetings::follow_up_targets_of(modules, app);
  if (!targets) return std::unexpected(SetupError{SetupError::Kind::Fatal, "failed to order the follow-up targets: " + targets.error()});
  app.manage(std::make_shared<meetings::FollowUpTargets>(std::move(*targets)));
  auto tools = automation::WorkTools::of_modules(modules);
  if (!tools) return std::unexpected(SetupError{SetupError::Kind::Fatal, "failed to assemble the work tools: " + tools.error()});
  app.manage(std::make_shared<automation::WorkTools>(std::move(*tools)));
  return {};
}

std::expected<void, SetupError> run_setup(shell::App& app, const SetupOptions& options) {
  const std::vector<module::Module>& modules = options.modules.empty() ? all_modules() : options.modules;
  auto order = order_of(modules);
  if (!order) return std::unexpected(SetupError{SetupError::Kind::Fatal, "failed to order the start-up steps: " + order.error()});
  auto context = std::make_shared<Context>(app, options);
  app.manage(context);
  // The registries the modules fill, as their descriptors declare them.
  if (auto assembled = assemble_extension_points(app, modules); !assembled) return assembled;
  for (const PlacedStep& placed : *order) {
    const module::Step& step = *placed.step;
    setup_log()->debug("set-up: {}", step.name);
    const auto began = std::chrono::steady_clock::now();
    auto done = step.run(*context);
    // A slow start names the step that made it slow in the user's log.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (took >= kSlowStartUpStep) setup_log()->info("set-up: {} took {} ms", step.name, took.count());
    if (!done) {
      auto kind = done.error().kind == module::StepError::Kind::Fatal ? SetupError::Kind::Fatal : SetupError::Kind::Returned;
      return std::unexpected(SetupError{kind, std::move(done.error().message)});
    }
  }
  return {};
}

}  // namespace quil::app
