#include "type_mode/screen_context.hpp"

#include <openssl/crypto.h>

#include "screen_recorder/gst_screenshot.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace quil::type_mode {

std::expected<std::string, std::string> capture_screen_base64(const std::string& display) {
  auto image = screen_recorder::grab_screen_image(screen_recorder::StillFormat::Jpeg, display);
  if (!image) return std::unexpected("screencapture failed: " + image.error());
  auto log = util::logger("quil::type_mode");
  log->info("screen context: {} bytes in memory, never on disk", image->size());
  std::string text = util::base64_encode(std::span<const uint8_t>(image->data(), image->size()));
  OPENSSL_cleanse(image->data(), image->size());
  image->clear();
  log->info("screen context: raw image data zeroed and dropped, base64 ready for LLM");
  return text;
}

}  // namespace quil::type_mode
