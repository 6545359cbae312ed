// The Platform bundle and the Linux implementations of the platform layer.
//
// What works today: the microphone's active flag (it opens no device and
// delivers no audio), secure storage over the secret store, notifications
// through libnotify, and the support checks. The other members answer fixed
// errors until the work they stand for lands elsewhere: system-audio capture
// and the keyboard paste answer NotImplemented; the calendar, the screen
// context and the front application answer Platform "not yet wired"; global
// hotkeys are registered through the window shell, never here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pal/services.hpp"
#include "security/keychain.hpp"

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
  std::unique_ptr<SecureStorage> secure_storage;

  // The Linux services, created in the order above. Touches no device, asks
  // for no permission and starts nothing; cannot fail.
  static Platform create();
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

// Supported, never active; start and stop answer NotImplemented until the
// capture of the output device's monitor is built.
class LinuxSystemAudio : public SystemAudioCapture {
 public:
  bool is_supported() const override { return true; }
  PalResult<std::string> start(AudioCallback callback) override;
  PalResult<SystemAudioStop> stop() override;
  bool is_active() const override { return false; }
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

// A desktop notification through libnotify (the session's notification
// service). The title and body are shown as given: markup characters are
// escaped for services that would read them as markup. A failure to reach
// the service answers Platform "notify failed: <reason>". request_permission
// answers true without asking anything.
class LinuxNotification : public NotificationSender {
 public:
  PalResult<void> send(std::string_view title, std::string_view body) override;
  PalResult<bool> request_permission() override { return true; }
};

// The secret store under the same names. Errors of the store (only a broken
// cache lock) become Platform errors carrying their text; has() answers
// false for them as for a missing secret.
class LinuxSecureStorage : public SecureStorage {
 public:
  explicit LinuxSecureStorage(security::KeychainManager manager = security::KeychainManager())
      : manager_(std::move(manager)) {}
  PalResult<std::optional<std::string>> get(std::string_view name) override;
  PalResult<void> set(std::string_view name, std::string_view value) override;
  PalResult<void> remove(std::string_view name) override;
  bool has(std::string_view name) override;

 private:
  security::KeychainManager manager_;
};

}  // namespace quil::pal
