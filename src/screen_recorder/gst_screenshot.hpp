// One still image of the X11 screen, taken through GStreamer (ximagesrc)
// and encoded in memory: no file is written anywhere, so no other user can
// read or plant it. GStreamer's headers stay in the .cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quil::screen_recorder {

enum class StillFormat { Jpeg, Png };

// The whole screen of display (empty: $DISPLAY's), pointer included, in
// the format. Errors: "a GStreamer element is missing (ximagesrc,
// jpegenc or pngenc)", the framework's error text (no display, for one),
// "no image within 10 s". The framework's copy of the image is zeroed
// where it can be written. Blocking; thread-safe.
std::expected<std::vector<uint8_t>, std::string> grab_screen_image(StillFormat format, const std::string& display = {});

}  // namespace quil::screen_recorder
