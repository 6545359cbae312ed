#include "pal/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace quil::pal {
namespace {

// The headless launcher's lines keep the logger the window commands use.
auto launcher_log() { return util::logger("quil::shell"); }

struct SettingsProgram {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it, lower case
  std::vector<std::string> argv;
};

const std::vector<SettingsProgram>& keyboard_programs() {
  static const std::vector<SettingsProgram> programs = {
      {"gnome", {"gnome-control-center", "keyboard"}},
      {"unity", {"gnome-control-center", "keyboard"}},
      {"kde", {"systemsettings", "kcm_keyboard"}},
      {"kde", {"systemsettings5", "kcm_keyboard"}},
      {"xfce", {"xfce4-keyboard-settings"}},
      {"x-cinnamon", {"cinnamon-settings", "keyboard"}},
      {"mate", {"mate-keyboard-properties"}},
      {"lxqt", {"lxqt-config-input"}},
  };
  return programs;
}

// The sound settings, where the input device and its level are chosen;
// PulseAudio's own mixer serves any desktop without one.
const std::vector<SettingsProgram>& sound_programs() {
  static const std::vector<SettingsProgram> programs = {
      {"gnome", {"gnome-control-center", "sound"}},
      {"unity", {"gnome-control-center", "sound"}},
      {"kde", {"systemsettings", "kcm_pulseaudio"}},
      {"kde", {"systemsettings5", "kcm_pulseaudio"}},
      {"x-cinnamon", {"cinnamon-settings", "sound"}},
      {"mate", {"mate-volume-control"}},
      {"lxqt", {"pavucontrol-qt"}},
      {"", {"pavucontrol"}},
  };
  return programs;
}

// The programs of a table, the running desktop's first (a name list such as
// "ubuntu:GNOME"), then every other one, each once.
std::vector<std::vector<std::string>> programs_for(const std::vector<SettingsProgram>& table,
                                                   std::string_view current_desktop) {
  std::vector<std::vector<std::string>> out;
  auto add = [&](const std::vector<std::string>& argv) {
    if (std::find(out.begin(), out.end(), argv) == out.end()) out.push_back(argv);
  };
  std::string desktops = util::ascii_lower(current_desktop);
  std::string_view rest = desktops;
  while (!rest.empty()) {
    std::string_view name = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    for (const auto& program : table) {
      if (!program.desktop.empty() && program.desktop == name) add(program.argv);
    }
  }
  for (const auto& program : table) add(program.argv);
  return out;
}

// Starts argv[0] from PATH with no shell and every inherited descriptor
// above standard error closed. The child is reaped in the background so it
// never lingers as a zombie. Answers the errno of a failed start.
int spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return err;
  util::reap_child_in_background(pid);
  return 0;
}

}  // namespace

std::vector<std::vector<std::string>> keyboard_settings_commands(std::string_view current_desktop) {
  return programs_for(keyboard_programs(), current_desktop);
}

std::vector<std::vector<std::string>> sound_settings_commands(std::string_view current_desktop) {
  return programs_for(sound_programs(), current_desktop);
}

namespace {

// Starts the first program of the list that exists; the error of the last
// start tried otherwise, after `what` ("failed to open <what>: ...").
std::expected<void, std::string> launch_first(const std::vector<std::vector<std::string>>& programs,
                                              std::string_view what) {
  int error = ENOENT;
  for (const auto& argv : programs) {
    error = spawn_detached(argv);
    if (error == 0) return {};
    if (error != ENOENT) break;  // the program is there but cannot start: say why
  }
  return std::unexpected(fmt::format("failed to open {}: {}", what, std::strerror(error)));
}

std::string_view current_desktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr ? desktop : "";
}

}  // namespace

std::expected<void, std::string> launch_keyboard_settings() {
  return launch_first(keyboard_settings_commands(current_desktop()), "keyboard settings");
}

std::expected<void, std::string> launch_sound_settings() {
  return launch_first(sound_settings_commands(current_desktop()), "mic settings");
}

namespace {

class DesktopLauncher final : public Launcher {
 public:
  std::expected<void, std::string> open_link(const std::string& uri) override { return launch_default_for_uri(uri); }
  std::expected<void, std::string> open_keyboard_settings() override { return launch_keyboard_settings(); }
  std::expected<void, std::string> open_sound_settings() override { return launch_sound_settings(); }
};

class HeadlessLauncher final : public Launcher {
 public:
  std::expected<void, std::string> open_link(const std::string& uri) override {
    launcher_log()->info("headless: {} link not opened", util::ascii_lower(uri.substr(0, uri.find(':'))));
    return {};
  }
  std::expected<void, std::string> open_keyboard_settings() override {
    launcher_log()->info("headless: keyboard settings not opened");
    return {};
  }
  std::expected<void, std::string> open_sound_settings() override {
    launcher_log()->info("headless: sound settings not opened");
    return {};
  }
};

}  // namespace

std::shared_ptr<Launcher> make_desktop_launcher() { return std::make_shared<DesktopLauncher>(); }

std::shared_ptr<Launcher> make_headless_launcher() { return std::make_shared<HeadlessLauncher>(); }

}  // namespace quil::pal
