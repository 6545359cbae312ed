#include "screen_recorder/recording_start.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAudioOnly = "音声のみ";
constexpr std::string_view kNoMeetingWindow = "音声のみ（会議ウィンドウ未検出）";
constexpr std::string_view kPreviousSaving = "音声のみ（前の録画を保存中）";
constexpr std::string_view kCaptureFailed = "音声のみ（画面録画に失敗）";
constexpr std::string_view kPermissionNeeded = "音声のみ（画面録画の権限が必要）";
constexpr auto kFreePoll = 250ms;
constexpr int64_t kLongestFreeWaitMs = 74'999;

auto recording_start_log() { return util::logger("quil::screen_recorder"); }

void notify_target(EventSink& events, std::string_view notice) {
  events.emit(std::string(kTargetEvent), nlohmann::json(std::string(notice)));
}

void auto_screen_recording_task(EventSink& events, const ScreenRecorderControl& recorder,
                                const std::string& meeting_id, const ScreenCaptureTarget& target) {
  recording_start_log()->info("auto screen recording: target = {} (bundle='{}')", target.label, target.app_class);
  auto started = start_screen_recording_when_free(recorder, meeting_id, target.app_class);
  if (started) {
    recording_start_log()->info("auto screen recording started");
    notify_target(events, target.label);
    return;
  }
  const std::string& why = started.error();
  if (recorder.is_recording && recorder.is_recording()) {
    recording_start_log()->warn("auto screen recording failed: previous recording still finalizing (err: {})", why);
    notify_target(events, kPreviousSaving);
  } else if (recorder.permission_granted && recorder.permission_granted()) {
    recording_start_log()->warn("auto screen recording failed: {}", why);
    notify_target(events, kCaptureFailed);
  } else {
    recording_start_log()->warn("auto screen recording failed: the screen cannot be read (no X11 display) (err: {})", why);
    notify_target(events, kPermissionNeeded);
    events.emit(std::string(kPermissionNeededEvent), nlohmann::json(nullptr));
  }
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

std::expected<std::string, std::string> start_screen_recording_when_free(const ScreenRecorderControl& recorder,
                                                                         const std::string& meeting_id,
                                                                         const std::string& app_class) {
  int64_t waited = 0;
  while (recorder.is_recording && recorder.is_recording()) {
    if (waited > kLongestFreeWaitMs) return std::unexpected(std::string(kStillFinalizing));
    recorder.sleep(kFreePoll);
    waited += kFreePoll.count();
  }
  if (waited > 0) {
    recording_start_log()->info("screen_recorder: waited {}ms for previous finalize before starting {}", waited,
                                meeting_id);
  }
  if (!recorder.current_recording_is || !recorder.current_recording_is(meeting_id)) {
    recording_start_log()->info(
        "screen_recorder: meeting {} is no longer the active recording after the finalize wait — skipping screen "
        "capture (avoids orphan post-meeting recording)",
        meeting_id);
    return std::unexpected(std::string(kRecordingEnded));
  }
  if (!recorder.start) return std::unexpected(std::string("no screen recorder"));
  return recorder.start(meeting_id, app_class);
}

void on_recording_started(const RecordingStartServices& services, const nlohmann::json& payload) {
  const std::string meeting_id = meeting_id_of(payload);
  const std::optional<ScreenRecordChoice> choice = services.read_choice ? services.read_choice() : std::nullopt;
  std::optional<ScreenCaptureTarget> target;
  if (!choice || !choice->enabled) {
    notify_target(services.events, kAudioOnly);
  } else if (choice->mode == "full_screen") {
    target = ScreenCaptureTarget{"", std::string(kFullScreenLabel)};
  } else {
    target = services.capture_target ? services.capture_target() : std::nullopt;
    if (!target) {
      recording_start_log()->info("screen recording skipped: no meeting window detected (screen_record_mode=meeting_window)");
      notify_target(services.events, kNoMeetingWindow);
    }
  }
  if (target) {
    services.spawn([&events = services.events, recorder = services.recorder, meeting_id, target = *target] {
      auto_screen_recording_task(events, recorder, meeting_id, target);
    });
  }
  if (services.start_watchdog) services.start_watchdog(meeting_id);
}

}  // namespace quil::screen_recorder
