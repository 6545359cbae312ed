// GtkHost: the product's window shell on GTK 3 and WebKitGTK 4.1.
//
// A GtkApplication "com.quil.desktop" whose activation creates the four
// windows of window_table() (hidden ones included), then runs the set-up
// routine, then serves page calls. A window gets its web view, loading
// quil://localhost/<page>, when it is first shown, and loses it (its page
// ends) once it has stayed hidden for GtkHostOptions::hidden_view_lifetime;
// showing it again loads the page afresh. Views share one web process
// while more than one exists. Events for a window without a view are
// dropped (except those event_wakes_page names); events for a page still
// loading wait for its load to finish. The application is unique on the session bus: a later start
// activates the running copy, whose main window then shows and is raised,
// and ends itself with status 0. Pages call through the script message handler "quil" with reply;
// a call is {"cmd":..., "args":{...}, "key":"<call key>"} and its reply a
// string, the JSON text of {"ok":true,"value":...} | {"ok":false,"error":"..."};
// events reach pages
// as window.__QUIL_DISPATCH__(event, payload). Recordings are served by the
// scheme quil-rec://localhost/<absolute path>, confined to the recordings
// folders.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/core.hpp"

namespace quil::shell {

struct GtkHostOptions {
  AssetProvider assets;
  // The Content-Security-Policy header every page is served with; the
  // program passes content_security_policy().
  std::string content_security_policy;
  // Folders whose files the recordings scheme may serve.
  std::vector<std::filesystem::path> recording_roots;
  // Runs once after the windows exist, on the main thread, before the
  // first page call; an error ends the process as a fatal start-up error.
  std::function<std::expected<void, std::string>(App&)> setup;
  // Called when the user or the app asks to quit, before the loop ends.
  std::function<void(App&)> on_exit_requested;
  // Asked when the user closes the main window: true hides it (the
  // application lives on in the tray), false or empty quits.
  std::function<bool(App&)> close_hides_main;
  // How long a hidden window keeps its web view before the view (and, with
  // the last view, the web process) is released.
  std::chrono::milliseconds hidden_view_lifetime = std::chrono::minutes(2);
};

// Opens the X11 display GTK will use (initialising GTK on the calling
// thread, which becomes the main thread); false when none can be opened.
bool open_gtk_display();

// Runs the GTK application on the calling (main) thread until it quits.
// Answers the process exit status (1, with a line on standard error, when
// no X11 display can be opened). Call once per process. Pages may navigate
// only within quil://localhost; closing `main` asks the app to exit (or hides
// it, as close_hides_main says), closing another window hides it. Developer tools are on only with QUIL_DEVTOOLS=1.
int run_gtk_host(App& app, GtkHostOptions options, int argc, char** argv);

// The program's way in: the host lives in the module quil-gtk-host.so beside
// the executable, loaded here on first use, so only the desktop pays for
// loading the web engine. Answers run_gtk_host's status, or an error when
// the module cannot be loaded ("failed to load the window shell: <reason>").
std::expected<int, std::string> run_gtk_host_module(App& app, GtkHostOptions options, int argc, char** argv);

}  // namespace quil::shell
