// The screen context of the language-model polish: what is on the screen,
// as a JPEG image in standard Base64 text (A-Z a-z 0-9 + /, "=" padding),
// for the model to read when screen context is on.
//
// The image is taken and encoded in memory (screen_recorder's
// grab_screen_image); it never touches the disk, so no temporary file can
// be read or planted by another user. The raw image bytes are zeroed
// before they are released.
#pragma once

#include <expected>
#include <string>

namespace quil::type_mode {

// The screen of $DISPLAY (or display), pointer included. Logs "screen
// context: {} bytes in memory, never on disk" and "screen context: raw
// image data zeroed and dropped, base64 ready for LLM". Error:
// "screencapture failed: {}" with why (no display, say). Blocking (up to
// 10 s); thread-safe.
std::expected<std::string, std::string> capture_screen_base64(const std::string& display = {});

}  // namespace quil::type_mode
