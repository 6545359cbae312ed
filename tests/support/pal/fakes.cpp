#include "support/pal/fakes.hpp"

#include "support/pal/fake_secret_store.hpp"

namespace quil::pal {

void FakeCalendar::set_events(std::vector<CalendarEvent> events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}
void FakeCalendar::fail_with(std::optional<PalError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}
PalResult<std::vector<CalendarEvent>> FakeCalendar::today_events() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return events_;
}
PalResult<std::optional<CalendarEvent>> FakeCalendar::next_event() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  if (events_.empty()) return std::optional<CalendarEvent>();
  return std::optional<CalendarEvent>(events_.front());
}
PalResult<bool> FakeCalendar::request_permission() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return true;
}

void FakeNotifications::fail_with(std::optional<PalError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}
std::vector<std::pair<std::string, std::string>> FakeNotifications::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}
PalResult<void> FakeNotifications::send(std::string_view title, std::string_view body) {
  return send_with_action(title, body, {});
}
PalResult<void> FakeNotifications::send_with_action(std::string_view title, std::string_view body,
                                                    NotificationAction action) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  sent_.emplace_back(title, body);
  actions_.push_back(std::move(action));
  return {};
}
std::string FakeNotifications::action_label(size_t i) const {
  std::lock_guard lock(mutex_);
  return i < actions_.size() ? actions_[i].label : std::string();
}
bool FakeNotifications::click(size_t i) {
  std::function<void()> on_click;
  {
    std::lock_guard lock(mutex_);
    if (i >= actions_.size() || !actions_[i].on_click) return false;
    on_click = actions_[i].on_click;
  }
  on_click();
  return true;
}

std::vector<std::string> FakeKeyboard::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}
PalResult<void> FakeKeyboard::inject_text(std::string_view text) { return paste_via_clipboard(text); }
PalResult<void> FakeKeyboard::paste_via_clipboard(std::string_view text) {
  std::lock_guard lock(mutex_);
  typed_.emplace_back(text);
  return {};
}

PalResult<std::string> FakeSystemAudio::start(AudioCallback callback) {
  std::lock_guard lock(mutex_);
  if (callback_) return std::unexpected(PalError::already_active());
  callback_ = std::move(callback);
  capture_id_ = "capture-" + std::to_string(++started_);
  return capture_id_;
}
PalResult<SystemAudioStop> FakeSystemAudio::stop() {
  std::lock_guard lock(mutex_);
  if (!callback_) return std::unexpected(PalError::not_active());
  callback_ = nullptr;
  return SystemAudioStop{.capture_id = std::exchange(capture_id_, {}), .detail = {}, .duration_sec = 0};
}
bool FakeSystemAudio::is_active() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(callback_);
}
bool FakeSystemAudio::push(AudioChunk chunk) {
  AudioCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  if (!callback) return false;
  callback(std::move(chunk));
  return true;
}

PalResult<void> FakeAudioPlayback::start() {
  std::lock_guard lock(mutex_);
  playing_ = true;
  return {};
}
PalResult<void> FakeAudioPlayback::write_chunk(std::span<const int16_t> samples, uint32_t) {
  std::lock_guard lock(mutex_);
  if (!playing_) return std::unexpected(PalError::not_active());
  written_.emplace_back(samples.begin(), samples.end());
  return {};
}
PalResult<void> FakeAudioPlayback::stop() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  return {};
}
bool FakeAudioPlayback::is_playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}
std::vector<std::vector<int16_t>> FakeAudioPlayback::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

Platform fake_platform() {
  Platform p;
  p.microphone = std::make_unique<LinuxMicrophone>();
  p.system_audio = std::make_unique<FakeSystemAudio>();
  p.keyboard = std::make_unique<FakeKeyboard>();
  p.calendar = std::make_unique<FakeCalendar>();
  p.screen_context = std::make_unique<LinuxScreenContext>();
  p.window = std::make_unique<LinuxWindowManager>();
  p.hotkey = std::make_unique<LinuxHotkey>();
  p.notification = std::make_unique<FakeNotifications>();
  p.tray = std::make_shared<StandInTray>();
  p.secret_store = std::make_shared<FakeSecretStore>();
  p.active_window = std::make_shared<FakeActiveWindow>();
  p.launcher = std::make_shared<FakeLauncher>();
  p.dialogs = std::make_shared<FakeDialogs>();
  p.sleep = [](std::chrono::milliseconds) {};
  return p;
}

std::expected<void, std::string> FakeLauncher::open_link(const std::string& uri) { return record(uri); }

std::expected<void, std::string> FakeLauncher::open_keyboard_settings() { return record("keyboard settings"); }

std::expected<void, std::string> FakeLauncher::open_sound_settings() { return record("sound settings"); }

std::expected<void, std::string> FakeLauncher::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (error_) return std::unexpected(*error_);
  return {};
}

void FakeLauncher::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeLauncher::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::expected<std::string, std::string> FakeDialogs::message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  messages_.push_back(dialog);
  return message_answer_;
}

std::expected<std::vector<std::string>, std::string> FakeDialogs::open(const OpenDialog& dialog) {
  std::lock_guard lock(mutex_);
  opens_.push_back(dialog);
  return open_answer_;
}

std::expected<std::optional<std::string>, std::string> FakeDialogs::save(const SaveDialog& dialog) {
  std::lock_guard lock(mutex_);
  saves_.push_back(dialog);
  return save_answer_;
}

void FakeDialogs::answer_message(std::expected<std::string, std::string> answer) {
  std::lock_guard lock(mutex_);
  message_answer_ = std::move(answer);
}

void FakeDialogs::answer_open(std::expected<std::vector<std::string>, std::string> answer) {
  std::lock_guard lock(mutex_);
  open_answer_ = std::move(answer);
}

void FakeDialogs::answer_save(std::expected<std::optional<std::string>, std::string> answer) {
  std::lock_guard lock(mutex_);
  save_answer_ = std::move(answer);
}

std::vector<MessageDialog> FakeDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<OpenDialog> FakeDialogs::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<SaveDialog> FakeDialogs::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace quil::pal
