#include "screen_recorder/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "screen_recorder/cloud_delete.hpp"
#include "screen_recorder/commands.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/local_videos.hpp"
#include "screen_recorder/orphan_video.hpp"
#include "screen_recorder/recording_start.hpp"
#include "screen_recorder/video_cloud.hpp"
#include "screen_recorder/video_cloud_commands.hpp"
#include "screen_recorder/video_cloud_upkeep.hpp"
#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

using module::StepResult;

// Video-only files an interrupted recording left: finished, removed or set
// aside. Synchronous: the trash purge after it must not race it.
StepResult cleanup_orphan_videos(module::StartupContext& c) {
  screen_recorder::cleanup_orphan_video_only({.folders = c.folders(), .db = c.db().get(), .mux = screen_recorder::screen_video_muxer(),
                                              .recorder = screen_recorder::screen_recorder_stop()});
  return {};
}

}  // namespace

// Joins a screen video with its meeting audio (GStreamer).
VideoMuxer screen_video_muxer() {
  return [](const MuxRequest& r) {
    MuxOutcome outcome;
    outcome.code = scr_mux_audio(r.video_only.c_str(), r.audio.c_str(), r.output.c_str(),
                                                  r.offset_ms, &outcome.duration_sec);
    return outcome;
  };
}

// The recorder's stop, as the mux asks for it before joining.
RecorderStop screen_recorder_stop() {
  return {.is_recording = [] { return scr_is_recording() == 1; },
          .stop = [] { return static_cast<int>(scr_stop_recording()); }};
}

module::Module descriptor() {
  return {.name = "screen_recorder",
          .commands = {register_commands, register_video_cloud_commands},
          .steps = {{"orphan video-only files", {"short error meetings"}, cleanup_orphan_videos, module::Phase::Last}},
          .settings = {"screen_record_enabled", "screen_record_mode", "screen_text_capture_enabled", "video_retention_days", "video_delete_local_after_upload"}};
}

}  // namespace quil::screen_recorder
