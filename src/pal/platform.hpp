// The Platform bundle and the Linux implementations of the platform layer.
//
// What works today: the microphone's active flag (it opens no device and
// delivers no audio), notifications through libnotify, the secret store
// through libsecret, the active window through X11, links and the keyboard
// settings through the desktop, dialogs through GTK, and the support checks.
// The other members answer fixed errors until the work they stand for lands
// elsewhere: system-audio capture and the keyboard paste answer
// NotImplemented; the calendar, the screen context and the window manager's
// active_app answer Platform "not yet wired"; global hotkeys are registered
// through the window shell, never here; the tray icon is a StandInTray that
// only keeps the look it was given.
//
// Start-up creates one Platform per application and registers it as
// managed state (app.state<pal::Platform>()); tests build one from fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pal/active_window.hpp"
#include "pal/audio_system.hpp"
#include "pal/chosen_paths.hpp"
#include "pal/dialogs.hpp"
#include "pal/launcher.hpp"
#include "pal/secret_store.hpp"
#include "pal/services.hpp"

namespace quil::pal {

// One instance of each service, in this order.
struct Platform {
  std::unique_ptr<MicrophoneCapture> microphone;
  std::unique_ptr<SystemAudioCapture> system_audio;
  std::unique_ptr<KeyboardInjector> keyboard;
  std::unique_ptr<CalendarProvider> calendar;
  std::unique_ptr<ScreenContextProvider> screen_context;
  std::unique_ptr<WindowManager> window;
  std::unique_ptr<HotkeyManager> hotkey;
  std::unique_ptr<NotificationSender> notification;
  // No tray icon exists on Linux yet: a StandInTray everywhere.
  std::shared_ptr<TrayIcon> tray;
  // The application's secrets under their names. It sits on the
  // application's key manager, so start-up sets it once that exists; null
  // until then.
  std::unique_ptr<SecureStorage> secure_storage;

  // The desktop's secret store (the key manager's back-end, and the home of
  // the field-encryption key).
  std::shared_ptr<SecretStore> secret_store;
  // The application in front, for handing the front back after our windows
  // took it.
  std::shared_ptr<ActiveWindow> active_window;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Dialogs> dialogs;
  // What the file dialogs returned: the only files an export may write and
  // an import may read.
  std::shared_ptr<ChosenPaths> chosen_paths = std::make_shared<ChosenPaths>();
  // Waits before the active window is asked for or handed back.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whether global shortcuts and key monitors are set up on the user's
  // display (pal/x11_keys.hpp); never for a headless run.
  bool desktop_keyboard = false;

  // The Linux services, created in the order above: the process's libsecret
  // back-end, the X11 active window, real sleeps, the desktop launcher,
  // notifications shown on main_thread and GTK dialogs there (headless
  // dialogs without one). Touches no
  // device, asks for no permission and starts nothing; cannot fail.
  static Platform create(std::optional<MainThread> main_thread = std::nullopt);

  // For `quil --headless`: create(), but with no front application (nothing
  // is ever handed back), no waiting, a launcher that only logs, and dialogs
  // that fail with kDialogsNeedDisplay (the open dialog answers the paths
  // of QUIL_HEADLESS_OPEN_PATHS, one a line, when set), notifications
  // written to the log.
  static Platform headless();
};

// Records only whether it is active: start sets the flag ("Already active"
// when set), stop clears it ("Not active" when clear). The callback is
// released without being called.
class LinuxMicrophone : public MicrophoneCapture {
 public:
  // One device: "default", "Built-in Microphone", the default.
  PalResult<std::vector<MicrophoneDevice>> list_devices() override;
  PalResult<void> start(std::string_view device, AudioCallback callback) override;
  PalResult<void> stop() override;
  bool is_active() const override;

 private:
  std::atomic<bool> active_{false};
};

// What the computer plays (the monitor of the default output device), as
// mono 16-bit chunks at 24,000 Hz: each chunk is stamped with the
// milliseconds since start and handed to the callback on the audio
// system's thread. start answers a new capture id (UUID v4), "Already
// active" while running, and "Platform error: start_capture: <reason>"
// when the audio server has no output to monitor or will not record it;
// stop answers the id and the duration in seconds, or "Not active".
// Destroying it stops a running capture.
class LinuxSystemAudio : public SystemAudioCapture {
 public:
  static constexpr uint32_t kRate = 24'000;
  // Captures through audio (the audio server's client by default).
  explicit LinuxSystemAudio(std::shared_ptr<AudioSystem> audio = nullptr);
  ~LinuxSystemAudio() override;
  bool is_supported() const override { return true; }
  PalResult<std::string> start(AudioCallback callback) override;
  PalResult<SystemAudioStop> stop() override;
  bool is_active() const override { return running_.load(); }

 private:
  std::shared_ptr<AudioSystem> audio_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;  // the stream slot and the capture's records
  std::unique_ptr<InputStream> stream_;
  std::string capture_id_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// Both operations answer NotImplemented until the paste at the cursor is built.
class LinuxKeyboard : public KeyboardInjector {
 public:
  PalResult<void> inject_text(std::string_view text) override;
  PalResult<void> paste_via_clipboard(std::string_view text) override;
};

// Every operation answers Platform "not yet wired".
class LinuxCalendar : public CalendarProvider {
 public:
  PalResult<std::vector<CalendarEvent>> today_events() override;
  PalResult<std::optional<CalendarEvent>> next_event() override;
  PalResult<bool> request_permission() override;
};

// Supported; capture_context answers Platform "not yet wired".
class LinuxScreenContext : public ScreenContextProvider {
 public:
  bool is_supported() const override { return true; }
  PalResult<ScreenContext> capture_context() override;
};

// Scans for a running meeting application; answers its display name or
// nullopt when none runs.
using MeetingAppDetector = std::function<std::optional<std::string>()>;

// active_app answers Platform "not yet wired". is_meeting_active asks the
// detector: nothing when no meeting application runs (or no detector is
// given), otherwise {"Unknown Meeting App", no bundle id, no window title,
// pid 0, is_meeting true}; the detected name is not passed on.
class LinuxWindowManager : public WindowManager {
 public:
  explicit LinuxWindowManager(MeetingAppDetector detector = {}) : detector_(std::move(detector)) {}
  PalResult<AppInfo> active_app() override;
  PalResult<std::optional<AppInfo>> is_meeting_active() override;
  bool is_supported() const override { return true; }

 private:
  MeetingAppDetector detector_;
};

// Supported; register and unregister fail with a Platform error saying that
// the window shell's context is required (the handler is released).
class LinuxHotkey : public HotkeyManager {
 public:
  bool is_supported() const override { return true; }
  PalResult<void> register_hotkey(std::string_view shortcut, std::function<void()> handler) override;
  PalResult<void> unregister(std::string_view shortcut) override;
};

// Stands where the tray icon will be: keeps the last look it was given
// (for tests, and for the icon once it exists) and logs it.
class StandInTray : public TrayIcon {
 public:
  PalResult<void> set_status(bool recording, std::string_view tooltip) override;
  // (recording, tooltip) of the last look; nullopt before the first.
  std::optional<std::pair<bool, std::string>> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<bool, std::string>> last_;
};

// A desktop notification through libnotify (the session's notification
// service). The title and body are shown as given: markup characters are
// escaped for services that would read them as markup. A failure to reach
// the service answers Platform "notify failed: <reason>". request_permission
// answers true without asking anything.
//
// With a main thread (the GTK host's loop), every notification is shown
// there while the caller waits: that loop delivers libnotify's bus signals
// to the notifications, so showing and freeing them on another thread would
// race with it. A main thread that drops the work or does not run it within
// kNotifyMainWait fails the send.
class LinuxNotification : public NotificationSender {
 public:
  static constexpr std::chrono::seconds kNotifyMainWait{10};

  LinuxNotification() = default;
  explicit LinuxNotification(MainThread main_thread) : main_thread_(std::move(main_thread)) {}

  PalResult<void> send(std::string_view title, std::string_view body) override;
  PalResult<bool> request_permission() override { return true; }
  // The action is the notification's default action (a click on it), with
  // its label where the service shows action buttons; on_click runs on the
  // thread whose main context libnotify first ran on (the main thread when
  // there is one). The notification is kept until the service closes it.
  PalResult<void> send_with_action(std::string_view title, std::string_view body, NotificationAction action) override;

 private:
  std::optional<MainThread> main_thread_;
};

}  // namespace quil::pal
