#include "pal/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace quil::pal {

std::optional<std::string> session_bus_address() {
  const char* published = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (published != nullptr && *published != '\0') return std::string(published);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat st{};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace quil::pal
