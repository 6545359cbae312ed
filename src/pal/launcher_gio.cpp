// launch_default_for_uri through GIO. Only this file sees GIO's headers.
#include <gio/gio.h>

#include "pal/launcher.hpp"
#include "util/utf8.hpp"

namespace quil::pal {

std::expected<void, std::string> launch_default_for_uri(const std::string& uri) {
  std::string scheme = util::ascii_lower(std::string_view(uri).substr(0, uri.find(':')));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(fmt::format("failed to open {} link: {}", scheme, util::utf8_sanitize(reason)));
}

}  // namespace quil::pal
