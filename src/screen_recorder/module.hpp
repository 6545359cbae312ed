// The screen recorder module as the application assembles it (module/module.hpp).
#pragma once

#include "screen_recorder/orphan_video.hpp"
#include "module/module.hpp"

namespace quil::screen_recorder {

module::Module descriptor();

// Joins a screen video with its meeting audio (GStreamer).
VideoMuxer screen_video_muxer();
// The recorder's stop, as the mux asks for it before joining.
RecorderStop screen_recorder_stop();

}  // namespace quil::screen_recorder
