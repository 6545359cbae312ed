// The platform layer's interfaces: one per kind of operating-system service,
// each operation in its fixed order, every failure a PalError.
//
// Every interface may be called from any thread. Operations marked
// "blocking" may wait for a device, a bus or a person: call them from the
// task runtime (App::spawn, a command answered when done), never from the
// main thread. The others answer at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pal/error.hpp"

namespace quil::pal {

template <class T>
using PalResult = std::expected<T, PalError>;

// A block of captured audio handed to a capture callback.
struct AudioChunk {
  std::vector<int16_t> samples;  // mono
  uint64_t timestamp_ms = 0;     // since the capture started
  uint32_t sample_rate = 0;      // Hz
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};
using AudioCallback = std::function<void(AudioChunk)>;

struct MicrophoneDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;
};

// What SystemAudioCapture::stop answers.
struct SystemAudioStop {
  std::string capture_id;  // empty when none was held
  std::string detail;      // empty
  double duration_sec = 0;
  friend bool operator==(const SystemAudioStop&, const SystemAudioStop&) = default;
};

struct CalendarEvent {
  std::string id;
  std::string title;
  int64_t start = 0;  // Unix seconds
  std::vector<std::string> attendees;
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

struct ScreenContext {
  std::string app_name;
  std::string window_title;
  std::string text;  // the text visible on screen
  friend bool operator==(const ScreenContext&, const ScreenContext&) = default;
};

// An application as the window manager sees it.
struct AppInfo {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  uint32_t pid = 0;
  bool is_meeting = false;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

class MicrophoneCapture {
 public:
  virtual ~MicrophoneCapture() = default;
  virtual PalResult<std::vector<MicrophoneDevice>> list_devices() = 0;       // blocking
  virtual PalResult<void> start(std::string_view device, AudioCallback callback) = 0;  // blocking
  virtual PalResult<void> stop() = 0;                                        // blocking
  virtual bool is_active() const = 0;
};

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  virtual bool is_supported() const = 0;
  // Answers the new capture's id.
  virtual PalResult<std::string> start(AudioCallback callback) = 0;  // blocking
  virtual PalResult<SystemAudioStop> stop() = 0;                     // blocking
  virtual bool is_active() const = 0;
};

class KeyboardInjector {
 public:
  virtual ~KeyboardInjector() = default;
  virtual PalResult<void> inject_text(std::string_view text) = 0;          // blocking
  virtual PalResult<void> paste_via_clipboard(std::string_view text) = 0;  // blocking
};

class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;
  virtual PalResult<std::vector<CalendarEvent>> today_events() = 0;  // blocking
  virtual PalResult<std::optional<CalendarEvent>> next_event() = 0;  // blocking
  virtual PalResult<bool> request_permission() = 0;                  // blocking
};

class ScreenContextProvider {
 public:
  virtual ~ScreenContextProvider() = default;
  virtual bool is_supported() const = 0;
  virtual PalResult<ScreenContext> capture_context() = 0;  // blocking
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual PalResult<AppInfo> active_app() = 0;                      // blocking
  virtual PalResult<std::optional<AppInfo>> is_meeting_active() = 0;  // blocking
  virtual bool is_supported() const = 0;
};

class HotkeyManager {
 public:
  virtual ~HotkeyManager() = default;
  virtual bool is_supported() const = 0;
  virtual PalResult<void> register_hotkey(std::string_view shortcut, std::function<void()> handler) = 0;
  virtual PalResult<void> unregister(std::string_view shortcut) = 0;
};

// The one action of a notification: clicking the notification (or its
// button, where the service shows one) calls on_click, on the thread that
// delivers the notification service's events (the window shell's main
// thread in the desktop application).
struct NotificationAction {
  std::string label;
  std::function<void()> on_click;
};

class NotificationSender {
 public:
  virtual ~NotificationSender() = default;
  virtual PalResult<void> send(std::string_view title, std::string_view body) = 0;  // blocking
  virtual PalResult<bool> request_permission() = 0;                                // blocking
  // send with an action; a sender that cannot offer one shows the
  // notification without it. Blocking.
  virtual PalResult<void> send_with_action(std::string_view title, std::string_view body, NotificationAction action) {
    (void)action;
    return send(title, body);
  }
};

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  virtual PalResult<std::optional<std::string>> get(std::string_view name) = 0;  // blocking
  virtual PalResult<void> set(std::string_view name, std::string_view value) = 0;  // blocking
  virtual PalResult<void> remove(std::string_view name) = 0;                       // blocking
  virtual bool has(std::string_view name) = 0;
};

// The tray icon's look: the recording look or the idle one, with its
// tooltip. Any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual PalResult<void> set_status(bool recording, std::string_view tooltip) = 0;
};

// Plays mono 16-bit blocks written at any pace (not part of the bundle).
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  virtual PalResult<void> start() = 0;                                                       // blocking
  virtual PalResult<void> write_chunk(std::span<const int16_t> samples, uint32_t sample_rate) = 0;  // blocking
  virtual PalResult<void> stop() = 0;                                                        // blocking
  virtual bool is_playing() const = 0;
};

}  // namespace quil::pal
