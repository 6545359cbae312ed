// The update commands of the Settings page (cmd_check_update,
// cmd_install_update, cmd_app_version) and the service they share with the
// tray's check.
//
// Errors are the Japanese sentences the page shows, with the updater's own
// description after the colon.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "command/command.hpp"
#include "updates/updater.hpp"

namespace quil::audio {
class CaptureManager;
}
namespace quil::util {
template <class T>
class Guarded;
}

namespace quil::updates {

inline constexpr const char* kInitFailed = "更新機能を初期化できませんでした: {}";
inline constexpr const char* kCheckFailed = "更新の確認に失敗しました: {}";
inline constexpr const char* kInstallFailed = "インストールに失敗しました: {}";
inline constexpr const char* kRefusedWhileRecording =
    "録音中はアップデートできません。録音を停止してから再度お試しください。";
inline constexpr const char* kAlreadyLatest = "すでに最新版です";
inline constexpr const char* kInstallRunning = "アップデートはすでにインストール中です";
// A recording began while the release was fetched: it is installed, and
// runs from the next start rather than cutting the recording short.
inline constexpr const char* kInstalledForNextStart =
    "アップデートをインストールしました。録音中のため、次回の起動時に新しいバージョンになります。";

// Managed state: how to obtain an updater, whether a recording runs, and
// how to restart into the installed release. Installs take install_lock,
// so two never run at once (a second is refused, never queued).
struct UpdateService {
  std::function<std::expected<UpdaterConfig, std::string>()> config = default_updater_config;
  std::function<bool()> is_recording = [] { return false; };
  // Starts the installed program and ends this one; in tests, records it.
  std::function<void(const std::filesystem::path& program)> restart;
  std::mutex install_lock;
};

// True only when the capture manager's state exists, its lock is not
// broken and a recording is in progress.
bool capture_is_recording(util::Guarded<audio::CaptureManager>* capture);

struct UpdateStatus {
  bool available = false;
  std::optional<std::string> version;
  std::string current;
};
// {"available":..., "version":...|null, "current":...}
OrderedJson to_json(const UpdateStatus& status);

// The running version (QUIL_VERSION).
std::string app_version();

// Without a configuration kInitFailed (NotConfigured); the feed's failure
// kCheckFailed.
std::expected<UpdateStatus, CommandError> check_update(UpdateService& service);
// Refused while recording (without contacting the feed; Conflict), while
// another install runs (Busy), or when nothing newer is offered ("すでに最新版です");
// otherwise installs and restarts, answering nothing further; when a
// recording has begun meanwhile, answers kInstalledForNextStart instead of
// restarting.
std::expected<void, CommandError> install_update(UpdateService& service);

// The last step of every install: unless a recording runs at this moment,
// calls announce (the caller's log line and notice) and restarts into
// program; while one runs, the new release waits for the next start
// (logged) and false is answered.
bool restart_unless_recording(UpdateService& service, const std::filesystem::path& program,
                              const std::function<void()>& announce);

// Registers the three commands; they find UpdateService in the managed
// state ("更新機能を初期化できませんでした: updater service is not
// registered" without it).
void register_commands(CommandTable& table);

}  // namespace quil::updates
