// The embedded page files: looked up in the generated table and
// decompressed on each request (a few kilobytes, so no cache is kept and
// nothing is shared between threads).
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "shell/embedded_files.hpp"
#include "util/log.hpp"

namespace quil::shell {
namespace {

std::optional<AssetData> load(std::string_view path) {
  if (path == "/") path = "/index.html";
  auto files = detail::embedded_files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const detail::EmbeddedFile& file, std::string_view p) { return file.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;

  std::string body(it->original_size, '\0');
  size_t decoded = body.size();
  auto result = BrotliDecoderDecompress(it->size, it->data, &decoded, reinterpret_cast<uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->original_size) {
    // Only a broken build gets here; the page then reads as missing.
    util::logger("quil::shell")->error("embedded asset {} does not decompress", path);
    return std::nullopt;
  }
  return AssetData{std::string(it->mime), std::move(body)};
}

}  // namespace

AssetProvider embedded_assets() { return load; }

std::string_view content_security_policy() {
  // Outside hosts: the web-font service; catalogue, video-thumbnail, Google
  // and shop images; the analytics service; the object storage of uploaded
  // meeting videos. quil-rec: is the recordings scheme of the GTK host.
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
         "font-src 'self' https://fonts.gstatic.com; "
         "img-src 'self' data: https://cdn.myanimelist.net https://s4.anilist.co https://i.ytimg.com "
         "https://img.youtube.com https://lh3.googleusercontent.com https://www.gstatic.com https://www.google.com "
         "https://cdn.shopify.com; "
         "connect-src 'self' https://us.i.posthog.com https://fonts.googleapis.com https://fonts.gstatic.com; "
         "media-src 'self' quil-rec: https://*.r2.cloudflarestorage.com";
}

}  // namespace quil::shell
