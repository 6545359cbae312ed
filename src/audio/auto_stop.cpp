#include "audio/auto_stop.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "preferences/preferences.hpp"
#include "util/log.hpp"

namespace quil::audio {

std::string_view AutoStopReason::kind_name() const {
  switch (kind) {
    case Kind::MeetingAppExit: return "meeting_app_exit";
    case Kind::MeetingMicReleased: return "meeting_mic_released";
    case Kind::Silence: return "silence";
    case Kind::CalendarEnded: return "calendar_ended";
  }
  return "silence";
}

std::string AutoStopReason::describe() const {
  switch (kind) {
    case Kind::MeetingAppExit: return fmt::format("{} を閉じました", app_name);
    case Kind::MeetingMicReleased: return "会議が終了したようです";
    case Kind::Silence:
      return seconds < 60 ? fmt::format("{} 秒の沈黙を検出", seconds) : fmt::format("{} 分以上の沈黙を検出", seconds / 60);
    case Kind::CalendarEnded: return fmt::format("カレンダーの予定終了から {} 分経過", std::max<int64_t>(seconds_since_end / 60, 1));
  }
  return {};
}

nlohmann::ordered_json AutoStopReason::to_json() const {
  nlohmann::ordered_json out{{"kind", kind_name()}};
  switch (kind) {
    case Kind::MeetingAppExit: out["data"] = {{"app_name", app_name}}; break;
    case Kind::MeetingMicReleased: break;
    case Kind::Silence: out["data"] = {{"seconds", seconds}}; break;
    case Kind::CalendarEnded: out["data"] = {{"seconds_since_end", seconds_since_end}}; break;
  }
  return out;
}

void clear_pending_on_stop(AutoStopState* state) {
  if (state == nullptr) return;
  auto held = state->lock();
  if (!held || !**held) return;
  (**held)->cancelled->store(true);
  (**held).reset();
  util::logger("quil::audio::auto_stop")->debug("auto_stop: cleared in-flight pending on recording stop");
}

RuntimeAutoStopPrefs read_runtime_prefs(db::DbState* db) {
  if (db == nullptr) return {};
  auto held = db->lock();
  if (!held) return {};
  auto prefs = preferences::load_preferences(**held);
  if (!prefs) return {};
  return {prefs->auto_record_silence_timeout_sec,
          static_cast<uint32_t>(std::clamp<int64_t>(prefs->auto_stop_countdown_sec, 5, 60)), true};
}

}  // namespace quil::audio
