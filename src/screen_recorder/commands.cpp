#include "screen_recorder/commands.hpp"

#include <charconv>

#include "recordings/folders.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/local_videos.hpp"
#include "screen_recorder/speaker_ocr.hpp"
#include "util/json_fields.hpp"

namespace quil::screen_recorder {
namespace {

recordings::RecordingFolders video_folders_of(const CallContext& c) {
  return c.paths().app_data.empty() ? recordings::RecordingFolders{} : recordings::RecordingFolders(c.paths().app_data);
}

OrderedJson video_info_json(const VideoRecordingInfo& info) {
  return QUIL_JSON_FIELDS(info, meeting_id, path, size_bytes, created_at_secs);
}

// A 32-bit score as the shortest decimal that reads back as it (0.7, not
// the 0.699999988079071 of its widening to 64 bits).
double shortest_score(float score) {
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, score);
  double out = score;
  std::from_chars(text, written.ptr, out);
  return out;
}

// [[speaker, [{name, score, sightings}, ...]], ...] in speaker order.
OrderedJson speaker_candidates_json(const SpeakerCandidates& result) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [speaker, candidates] : result) {
    OrderedJson names = OrderedJson::array();
    for (const OcrNameCandidate& c : candidates) {
      OrderedJson one;
      one["name"] = c.name;
      one["score"] = shortest_score(c.score);
      one["sightings"] = c.sightings;
      names.push_back(std::move(one));
    }
    out.push_back(OrderedJson::array({speaker, std::move(names)}));
  }
  return out;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("is_screen_recording", kNothing,
                [](CallContext&) -> CommandResult { return OrderedJson(scr_is_recording() == 1); });
  table.at_once("check_screen_recording_permission", kNothing,
                [](CallContext&) -> CommandResult { return OrderedJson(scr_check_permission() == 1); });
  // An X11 session lets every client read the screen: there is no
  // permission page to open.
  table.at_once("open_screen_recording_settings", kNothing,
                [](CallContext&) -> CommandResult { return OrderedJson(nullptr); });
  table.at_once("start_screen_recording", kFiles, [](CallContext& c) -> CommandResult {
    const auto meeting_id = c.arg<std::string>("meetingId");
    const auto app_class = c.arg<std::string>("bundleId");
    const auto* inputs = c.try_state<ScreenRecorderInputs>();
    const int64_t elapsed = inputs != nullptr && inputs->audio_elapsed_ms ? inputs->audio_elapsed_ms() : 0;
    const bool screen_text = inputs == nullptr || !inputs->screen_text_enabled || inputs->screen_text_enabled();
    auto path = start_screen_recording(video_folders_of(c), meeting_id, app_class, elapsed, screen_text);
    if (!path) return std::unexpected(path.error());
    return OrderedJson(*path);
  });
  table.at_once("stop_screen_recording", kFiles, [](CallContext& c) -> CommandResult {
    auto path = stop_screen_recording(video_folders_of(c), c.arg<std::string>("meetingId"));
    if (!path) return std::unexpected(path.error());
    return OrderedJson(*path);
  });
  table.at_once("list_video_recordings", kFiles, [](CallContext& c) -> CommandResult {
    auto videos = list_video_recordings(video_folders_of(c));
    if (!videos) return std::unexpected(videos.error());
    OrderedJson out = OrderedJson::array();
    for (const VideoRecordingInfo& info : *videos) out.push_back(video_info_json(info));
    return out;
  });
  table.at_once("get_video_storage_bytes", kFiles, [](CallContext& c) -> CommandResult {
    return OrderedJson(get_video_storage_bytes(video_folders_of(c)));
  });
  table.at_once("reveal_video_in_finder", kNothing, [](CallContext& c) -> CommandResult {
    if (auto shown = reveal_video_in_file_manager(video_folders_of(c), c.arg<std::string>("meetingId")); !shown) {
      return std::unexpected(shown.error());
    }
    return OrderedJson(nullptr);
  });
  table.at_once("get_ocr_speaker_candidates", kStore, [](CallContext& c) -> CommandResult {
    auto candidates = get_ocr_speaker_candidates(c.state<db::DbState>(), c.arg<std::string>("meetingId"));
    if (!candidates) return std::unexpected(candidates.error());
    return speaker_candidates_json(*candidates);
  });
  table.at_once("delete_video_recording", kFiles, [](CallContext& c) -> CommandResult {
    if (auto deleted = delete_video_recording(video_folders_of(c), c.arg<std::string>("meetingId")); !deleted) {
      return std::unexpected(deleted.error());
    }
    return OrderedJson(nullptr);
  });
}

}  // namespace quil::screen_recorder
