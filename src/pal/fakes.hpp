// In-memory services for tests of the code that uses the platform layer:
// each does what a test sets up and records what it was asked. The
// microphone, hotkey and screen services of Platform are deterministic
// already and need no fake; the secret store, active window, launcher and
// dialogs have theirs beside their interfaces.
// Everything here is thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pal/platform.hpp"
#include "pal/services.hpp"

namespace quil::pal {

class FakeCalendar : public CalendarProvider {
 public:
  // Today's events; next_event answers the first of them.
  void set_events(std::vector<CalendarEvent> events);
  void fail_with(std::optional<PalError> error);
  PalResult<std::vector<CalendarEvent>> today_events() override;
  PalResult<std::optional<CalendarEvent>> next_event() override;
  PalResult<bool> request_permission() override;

 private:
  mutable std::mutex mutex_;
  std::vector<CalendarEvent> events_;
  std::optional<PalError> error_;
};

class FakeNotifications : public NotificationSender {
 public:
  void fail_with(std::optional<PalError> error);
  // (title, body) of every notification sent.
  std::vector<std::pair<std::string, std::string>> sent() const;
  PalResult<void> send(std::string_view title, std::string_view body) override;
  PalResult<bool> request_permission() override { return true; }
  // Records the action too; the notification counts in sent().
  PalResult<void> send_with_action(std::string_view title, std::string_view body, NotificationAction action) override;
  // The label of the action sent with the i-th notification; empty without one.
  std::string action_label(size_t i) const;
  // Clicks the i-th notification: false when it has no action.
  bool click(size_t i);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<NotificationAction> actions_;  // one per sent notification
  std::optional<PalError> error_;
};

// Records the texts it was asked to type or paste.
class FakeKeyboard : public KeyboardInjector {
 public:
  std::vector<std::string> typed() const;
  PalResult<void> inject_text(std::string_view text) override;
  PalResult<void> paste_via_clipboard(std::string_view text) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> typed_;
};

// Captures nothing by itself: push() hands a chunk to the running capture's
// callback. start answers "Already active" while running and ids
// "capture-1", "capture-2", ...; stop answers "Not active" when idle.
class FakeSystemAudio : public SystemAudioCapture {
 public:
  bool is_supported() const override { return true; }
  PalResult<std::string> start(AudioCallback callback) override;
  PalResult<SystemAudioStop> stop() override;
  bool is_active() const override;
  // False when no capture runs.
  bool push(AudioChunk chunk);

 private:
  mutable std::mutex mutex_;
  AudioCallback callback_;
  int started_ = 0;
  std::string capture_id_;
};

// Keeps every block written while playing; write_chunk answers "Not active"
// when stopped.
class FakeAudioPlayback : public AudioPlayback {
 public:
  PalResult<void> start() override;
  PalResult<void> write_chunk(std::span<const int16_t> samples, uint32_t sample_rate) override;
  PalResult<void> stop() override;
  bool is_playing() const override;
  std::vector<std::vector<int16_t>> written() const;

 private:
  mutable std::mutex mutex_;
  bool playing_ = false;
  std::vector<std::vector<int16_t>> written_;
};

// A Platform for tests and tools that must touch nothing of the desktop:
// the fakes above, a FakeSecretStore, a FakeActiveWindow, a FakeLauncher,
// FakeDialogs and no waiting; the deterministic Linux services (microphone,
// screen context, window manager, hotkeys) as they are. No secure storage.
Platform fake_platform();

}  // namespace quil::pal
