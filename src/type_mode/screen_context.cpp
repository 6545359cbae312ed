#include "type_mode/screen_context.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "screen_recorder/gst_screenshot.hpp"
#include "util/log.hpp"

namespace quil::type_mode {

std::expected<std::string, std::string> capture_screen_base64(const std::string& display) {
  auto image = screen_recorder::grab_screen_image(screen_recorder::StillFormat::Jpeg, display);
  if (!image) return std::unexpected("screencapture failed: " + image.error());
  auto log = util::logger("quil::type_mode");
  log->info("screen context: {} bytes in memory, never on disk", image->size());
  std::string text(4 * ((image->size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), image->data(),
                                      static_cast<int>(image->size()));
  text.resize(static_cast<size_t>(written));
  OPENSSL_cleanse(image->data(), image->size());
  image->clear();
  log->info("screen context: raw image data zeroed and dropped, base64 ready for LLM");
  return text;
}

}  // namespace quil::type_mode
