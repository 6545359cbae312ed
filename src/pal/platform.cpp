#include "pal/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "pal/headless_clipboard.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quil::pal {
namespace {

constexpr const char* kNotYetWired = "not yet wired";
constexpr const char* kHotkeysNeedShell =
    "global hotkeys need the window shell's context; register them through the shell's hotkey service";

}  // namespace

Platform Platform::create(std::optional<MainThread> main_thread) {
  Platform p;
  p.microphone = std::make_unique<LinuxMicrophone>();
  p.system_audio = std::make_unique<LinuxSystemAudio>();
  p.keyboard = std::make_unique<LinuxKeyboard>();
  p.calendar = std::make_unique<LinuxCalendar>();
  p.screen_context = std::make_unique<LinuxScreenContext>();
  p.window = std::make_unique<LinuxWindowManager>();
  p.hotkey = std::make_unique<LinuxHotkey>();
  p.notification = main_thread ? std::make_unique<LinuxNotification>(*main_thread) : std::make_unique<LinuxNotification>();
  p.tray = std::make_shared<StandInTray>();
  p.secret_store = libsecret_secret_store();
  p.active_window = make_x11_active_window();
  p.launcher = make_desktop_launcher();
  p.dialogs = main_thread ? make_gtk_dialogs(std::move(*main_thread)) : make_headless_dialogs();
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.desktop_keyboard = true;
  return p;
}

namespace {

// Without a desktop session no notification service answers: the notice
// goes to the log, so a headless run still shows what the user was told.
class HeadlessNotification final : public NotificationSender {
 public:
  PalResult<void> send(std::string_view title, std::string_view body) override {
    util::logger("quil::pal")->info("headless: notification \"{}\": {}", title, body);
    return {};
  }
  PalResult<bool> request_permission() override { return true; }
};

}  // namespace

Platform Platform::headless() {
  Platform p = create();
  p.active_window = std::make_shared<FakeActiveWindow>();
  p.launcher = make_headless_launcher();
  // Automation picks files for the open dialog through
  // QUIL_HEADLESS_OPEN_PATHS (absolute paths, one a line).
  std::vector<std::string> picked;
  if (const char* paths = std::getenv("QUIL_HEADLESS_OPEN_PATHS")) {
    std::string_view rest(paths);
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      if (end > 0) picked.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  p.dialogs = make_headless_dialogs(std::move(picked));
  p.notification = std::make_unique<HeadlessNotification>();
  p.sleep = [](std::chrono::milliseconds) {};
  p.desktop_keyboard = false;
  // No display to offer text on: copies are kept by the process.
  use_headless_clipboard();
  return p;
}

// ---- microphone

PalResult<std::vector<MicrophoneDevice>> LinuxMicrophone::list_devices() {
  return std::vector<MicrophoneDevice>{{.id = "default", .name = "Built-in Microphone", .is_default = true}};
}

PalResult<void> LinuxMicrophone::start(std::string_view, AudioCallback) {
  if (active_.exchange(true)) return std::unexpected(PalError::already_active());
  return {};
}

PalResult<void> LinuxMicrophone::stop() {
  if (!active_.exchange(false)) return std::unexpected(PalError::not_active());
  return {};
}

bool LinuxMicrophone::is_active() const { return active_.load(); }

// ---- tray

PalResult<void> StandInTray::set_status(bool recording, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  last_.emplace(recording, std::string(tooltip));
  util::logger("quil::pal")->debug("tray: {} (no tray icon on this desktop yet)", tooltip);
  return {};
}

std::optional<std::pair<bool, std::string>> StandInTray::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

// ---- system audio

LinuxSystemAudio::LinuxSystemAudio(std::shared_ptr<AudioSystem> audio) : audio_(std::move(audio)) {}

LinuxSystemAudio::~LinuxSystemAudio() {
  std::lock_guard lock(mutex_);
  stream_.reset();
  running_.exchange(false);
}

PalResult<std::string> LinuxSystemAudio::start(AudioCallback callback) {
  if (running_.load()) return std::unexpected(PalError::already_active());
  std::lock_guard lock(mutex_);
  if (!audio_) audio_ = std::shared_ptr<AudioSystem>(make_pulse_audio_system());
  InputCallbacks callbacks;
  callbacks.on_i16 = [callback = std::move(callback), created = std::chrono::steady_clock::now()](
                         std::span<const int16_t> samples) {
    if (samples.empty()) return;
    const auto since = std::chrono::steady_clock::now() - created;
    callback(AudioChunk{{samples.begin(), samples.end()},
                        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()),
                        kRate});
  };
  auto stream = audio_->open_output_monitor(std::move(callbacks), kRate);
  if (!stream) return std::unexpected(PalError::platform("start_capture: " + stream.error().message()));
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected(PalError::platform("start_capture: " + started.error().message()));
  }
  stream_ = std::move(*stream);
  running_.exchange(true);
  capture_id_ = util::new_uuid_v4();
  started_ = std::chrono::steady_clock::now();
  return capture_id_;
}

PalResult<SystemAudioStop> LinuxSystemAudio::stop() {
  if (!running_.load()) return std::unexpected(PalError::not_active());
  std::lock_guard lock(mutex_);
  stream_.reset();
  running_.exchange(false);
  SystemAudioStop record;
  if (started_) record.duration_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_).count();
  started_.reset();
  record.capture_id = std::exchange(capture_id_, std::string());
  return record;
}

// ---- placeholders

PalResult<void> LinuxKeyboard::inject_text(std::string_view) { return std::unexpected(PalError::not_implemented()); }
PalResult<void> LinuxKeyboard::paste_via_clipboard(std::string_view) {
  return std::unexpected(PalError::not_implemented());
}

PalResult<std::vector<CalendarEvent>> LinuxCalendar::today_events() {
  return std::unexpected(PalError::platform(kNotYetWired));
}
PalResult<std::optional<CalendarEvent>> LinuxCalendar::next_event() {
  return std::unexpected(PalError::platform(kNotYetWired));
}
PalResult<bool> LinuxCalendar::request_permission() { return std::unexpected(PalError::platform(kNotYetWired)); }

PalResult<ScreenContext> LinuxScreenContext::capture_context() {
  return std::unexpected(PalError::platform(kNotYetWired));
}

PalResult<AppInfo> LinuxWindowManager::active_app() { return std::unexpected(PalError::platform(kNotYetWired)); }

PalResult<std::optional<AppInfo>> LinuxWindowManager::is_meeting_active() {
  if (!detector_ || !detector_()) return std::optional<AppInfo>();
  return std::optional<AppInfo>(AppInfo{.name = "Unknown Meeting App", .pid = 0, .is_meeting = true});
}

PalResult<void> LinuxHotkey::register_hotkey(std::string_view, std::function<void()>) {
  return std::unexpected(PalError::platform(kHotkeysNeedShell));
}
PalResult<void> LinuxHotkey::unregister(std::string_view) {
  return std::unexpected(PalError::platform(kHotkeysNeedShell));
}

}  // namespace quil::pal
