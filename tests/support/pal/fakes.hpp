// In-memory services for tests of the code that uses the platform layer:
// each does what a test sets up and records what it was asked. The
// microphone, hotkey and screen services of Platform are deterministic
// already and need no fake; the secret store's is in fake_secret_store.hpp,
// and the active window's stays beside its interface, since `quil
// --headless` answers with it. None of this is linked into the programs.
// Everything here is thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pal/dialogs.hpp"
#include "pal/launcher.hpp"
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

// Records every request in one list (the link, "keyboard
// settings" or "sound settings") and answers the result the test set.
// Thread-safe.
class FakeLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_link(const std::string& uri) override;
  std::expected<void, std::string> open_keyboard_settings() override;
  std::expected<void, std::string> open_sound_settings() override;
  // While set, every request fails with this text (it is still recorded).
  void fail_with(std::optional<std::string> error);
  std::vector<std::string> requests() const;

 private:
  std::expected<void, std::string> record(std::string request);

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::optional<std::string> error_;
};

// Answers what the test set (by default "Ok", no paths, no
// path) and records every dialog it was asked to show. Thread-safe.
class FakeDialogs : public Dialogs {
 public:
  std::expected<std::string, std::string> message(const MessageDialog& dialog) override;
  std::expected<std::vector<std::string>, std::string> open(const OpenDialog& dialog) override;
  std::expected<std::optional<std::string>, std::string> save(const SaveDialog& dialog) override;

  void answer_message(std::expected<std::string, std::string> answer);
  void answer_open(std::expected<std::vector<std::string>, std::string> answer);
  void answer_save(std::expected<std::optional<std::string>, std::string> answer);

  std::vector<MessageDialog> messages() const;
  std::vector<OpenDialog> opens() const;
  std::vector<SaveDialog> saves() const;

 private:
  mutable std::mutex mutex_;
  std::expected<std::string, std::string> message_answer_ = std::string("Ok");
  std::expected<std::vector<std::string>, std::string> open_answer_;
  std::expected<std::optional<std::string>, std::string> save_answer_;
  std::vector<MessageDialog> messages_;
  std::vector<OpenDialog> opens_;
  std::vector<SaveDialog> saves_;
};

// A Platform for tests and tools that must touch nothing of the desktop:
// the fakes above, a FakeSecretStore, a FakeActiveWindow, a FakeLauncher,
// FakeDialogs and no waiting; the deterministic Linux services (microphone,
// screen context, window manager, hotkeys) as they are. No secure storage.
Platform fake_platform();

}  // namespace quil::pal
