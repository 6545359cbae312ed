#include "screen_recorder/recording_start.hpp"

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

constexpr std::string_view kAudioOnly = "音声のみ";
constexpr std::string_view kNoMeetingWindow = "音声のみ（会議ウィンドウ未検出）";
constexpr std::string_view kCaptureFailed = "音声のみ（画面録画に失敗）";
constexpr std::string_view kFullScreenLabel = "画面全体";
// Why a full-screen capture cannot start here.
constexpr std::string_view kNoScreenCapture = "screen capture is not available on this desktop";

auto recording_start_log() { return util::logger("quil::screen_recorder"); }

void notify_target(EventSink& events, std::string_view notice) {
  events.emit(std::string(kTargetEvent), nlohmann::json(std::string(notice)));
}

// Reports what this start records; with no screen capture, always audio only.
void choose_screen_recording(const RecordingStartServices& services) {
  const std::optional<ScreenRecordChoice> choice = services.read_choice ? services.read_choice() : std::nullopt;
  if (!choice || !choice->enabled) {
    notify_target(services.events, kAudioOnly);
    return;
  }
  if (choice->mode == "full_screen") {
    recording_start_log()->info("auto screen recording: target = {} (bundle='{}')", kFullScreenLabel, "");
    recording_start_log()->warn("auto screen recording failed: {}", kNoScreenCapture);
    notify_target(services.events, kCaptureFailed);
    return;
  }
  // No meeting window can be found without a window-detection service.
  recording_start_log()->info("screen recording skipped: no meeting window detected (screen_record_mode=meeting_window)");
  notify_target(services.events, kNoMeetingWindow);
}

}  // namespace

std::string meeting_id_of(const nlohmann::json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  std::string text = payload.dump();
  const size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

void on_recording_started(const RecordingStartServices& services, const nlohmann::json& payload) {
  const std::string meeting_id = meeting_id_of(payload);
  choose_screen_recording(services);
  if (services.start_watchdog) services.start_watchdog(meeting_id);
}

}  // namespace quil::screen_recorder
