// The screen recorder's conversion stage as a GStreamer element: captured
// BGRx (or BGRA) frames of any size in, 4:2:0 pictures (BT.601, limited
// range, square pixels) of the size fixed downstream out, made by
// FrameScaler on the streaming thread that pushes the frame. Output buffers
// come from the negotiated pool; timestamps pass through.
#pragma once

#include "screen_recorder/gst_calls.hpp"

namespace quil::screen_recorder {

// A new, floating element; null when GStreamer refused to register it or
// the scaling library cannot be loaded.
// Thread-safe.
GstElement* make_frame_scaler();

}  // namespace quil::screen_recorder
