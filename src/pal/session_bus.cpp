#include "pal/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "util/percent_encoding.hpp"

namespace quil::pal {
namespace {

// A value placed in a D-Bus address: bytes other than ASCII letters, digits
// and "-_/.\\" become %XX, so a path with spaces or commas stays one value.
std::string escape_address_value(std::string_view value) {
  static constexpr util::ByteSet kPlain = util::kAsciiAlphanumeric | util::ByteSet("-_/.\\");
  return util::percent_encode(value, {.keep = kPlain});
}

}  // namespace

std::optional<std::string> session_bus_address() {
  const char* published = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (published != nullptr && *published != '\0') return std::string(published);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat st{};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + escape_address_value(socket);
}

}  // namespace quil::pal
