// The desktop application's process: the fatal-error hook, crash reporting,
// the application configuration, then one of two hosts until the
// application quits.
//
//   quil                 the GTK host with the four windows (and the HTTP
//                        bridge too with --http-bridge or QUIL_HTTP_BRIDGE=1)
//   quil --headless      no display: fake windows and the HTTP bridge; prints
//                        one line "QUIL_BRIDGE_URL=<bridge url>" on standard
//                        output once the set-up is done and the bridge
//                        listens, and runs until SIGTERM or SIGINT (exit 0)
//   quil --version       prints "quil <version>"
//
// One copy per store: the desktop and --headless both hold the lock
// "quil.lock" in the data folder for the life of the process (see
// single_copy.hpp). A second desktop start hands over to the running copy,
// which shows its main window, and exits 0; a start that can neither take
// the lock nor reach the running copy prints "quil: Quil is already running
// on this data folder (<folder>); not opening the store" (with the reason
// the hand-over failed) on standard error and exits 1.
#pragma once

#include <filesystem>
#include <vector>

#include "shell/core.hpp"

namespace quil::app {

// Runs the application on the calling (main) thread; answers the exit
// status. Only main() calls it.
int run(int argc, char** argv);

// The application configuration, compiled in apart from the folders, which
// come from the environment.
struct AppConfig {
  std::vector<shell::WindowEntry> windows;  // created before the set-up, in this order
  shell::Paths paths;
  // Folders the pages may play recordings from.
  std::vector<std::filesystem::path> recording_roots;
  bool headless = false;     // --headless
  bool http_bridge = false;  // --http-bridge or QUIL_HTTP_BRIDGE=1 (always on when headless)
};

AppConfig build_config(int argc, char** argv);

// app_data: $XDG_DATA_HOME/com.quil.desktop when XDG_DATA_HOME is an
// absolute path, else $HOME/.local/share/com.quil.desktop; app_log: its
// "logs" folder; home: $HOME. Each is empty when HOME (and XDG_DATA_HOME
// for app_data) is unset or empty, and the set-up then stops.
shell::Paths resolve_paths();

// Runs when the application is asked to quit, on the main thread, before
// the loop ends: saves the recording in progress so the next start resumes
// it. Never stops the quit.
void on_exit_requested(shell::App& app);

}  // namespace quil::app
