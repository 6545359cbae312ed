// The set-up routine: turns an empty application into a working one, once,
// on the main thread, after the windows exist and before the first page
// call. It registers the logger, loads the development environment files,
// registers the platform services, opens the store with its start-up
// tables, moves credentials into the secret store, registers the managed
// state (pal::Platform, type_mode::FrontAppRecord, DbState,
// KeyManagerState, EncryptionState, and AppRuntime, with or without a
// language-model key), runs the recovery and clean-up passes, starts the start-up
// threads and the voice-typing reminder ("type-mode://reminder" 600 s after
// start-up, then every 21,600 s), and builds the tray, in one order: the
// app's own steps (setup.cpp) and every module's, the first phase and then
// the last, each sorted by what its steps run after and what their modules
// need (app/start_order.hpp; docs/start-order.md lists it). Each step's
// name is logged at debug level as "set-up: <name>". A feature joins
// start-up by a step in its module descriptor (module/module.hpp) that
// names the steps it needs. A tray that cannot be built is the routine's
// error.
//
// Every failure of a step is one of three kinds: fatal (the process stops
// with a fixed message), returned (the routine's error, which also ends
// start-up), or logged and passed over.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/start_order.hpp"
#include "module/module.hpp"
#include "pal/platform.hpp"
#include "shell/core.hpp"
#include "tray/menu.hpp"

namespace quil::app {

using module::DelayedStart;
using module::ThreadStarter;

struct SetupOptions {
  // Where the development environment files are looked for.
  std::filesystem::path env_dir;
  // The application's platform services, registered as managed state; its
  // secret store keeps the credentials and the field key. Start-up sets
  // its secure storage over the application's key manager.
  std::shared_ptr<pal::Platform> platform;
  // Starts the start-up threads (audio clean-up, entity back-fill); empty:
  // threads of the application's own (module::BackgroundThreads), joined
  // by join_startup_threads.
  ThreadStarter start_thread;
  // Delays the voice-typing reminder; empty: the application's delayed
  // tasks (real time).
  DelayedStart start_after;
  // The tray icon on the desktop (made on the main thread during the
  // set-up); empty or null: a tray without a desktop, which no tray shows.
  std::function<std::shared_ptr<tray::TrayIconView>(shell::App&)> make_tray_view;
  // The coming week's calendar events for the tray; empty: no calendar
  // account is connected.
  tray::EventFetch tray_events;
  // Delays the overdue reminders' and the weekly digest's checks (first
  // after start-up, then every six hours); empty: the application's
  // delayed tasks (real time).
  DelayedStart start_cycles_after;
  // The modules this start assembles: their tables and seeds, their steps
  // (beside the app's own), their follow-up targets and work tools; empty:
  // the module list (app/modules.hpp). Their commands are the caller's to
  // register (register_all_commands); the record-event listeners are always
  // the module list's (listen_to_record_events).
  std::vector<module::Module> modules;
};

// The program's options: the build-time environment folder, the given
// platform, the application's own start-up threads.
SetupOptions default_setup_options(std::shared_ptr<pal::Platform> platform);

// Why the set-up stopped.
struct SetupError {
  enum class Kind {
    Fatal,     // message is the whole stop message, "failed to initialise database: <error>"
    Returned,  // message is the routine's error
  };
  Kind kind = Kind::Fatal;
  std::string message;

  // The text the process stops with: a fatal message as it is, a returned
  // error after "Failed to setup app: ".
  std::string stop_message() const;
};

// Subscribes the features that follow the meeting records (each module's
// listen hook, in the order of the module list: the task list, the
// device-sync queue, the minutes index, the entity mentions, the share of
// corrected meetings) to the process's record events. The bus lives as long as the process, so
// this wires them once however often it is called (start-up runs it; test
// programs and tools that write notes call it too). Safe from any thread.
void listen_to_record_events();

// Makes the registries of app that the descriptors of modules fill (the
// follow-up targets, ordered by what each runs after, and the work tools)
// and keeps them as its managed state; fatal on two targets or tools
// declared under one id, a target that runs after an unknown one, or a
// cycle. run_setup does this first.
std::expected<void, SetupError> assemble_extension_points(shell::App& app, const std::vector<module::Module>& modules);

// Runs every step in order against app, whose paths() must be filled in
// (app_data, app_log, home) and whose windows must exist. Stops at the first
// fatal or returned failure; the steps before it stay done. Steps that
// cannot be ordered stop it before the first step, fatally: "failed to
// order the start-up steps: <why>". Main thread.
std::expected<void, SetupError> run_setup(shell::App& app, const SetupOptions& options);

// The start-up steps in the order run_setup runs them: the app's own and
// every module's (app/modules.hpp); the error says why they cannot be
// ordered.
std::expected<std::vector<PlacedStep>, std::string> start_up_order();

// Asks the start-up threads of app's start (those a default starter made)
// and the process's helper threads to stop, and waits for them; no start-up
// thread starts afterwards. At the end of the program.
void join_startup_threads(shell::App& app);

}  // namespace quil::app
