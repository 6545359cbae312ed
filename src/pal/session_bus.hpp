// The user's D-Bus session bus, as the desktop published it.
#pragma once

#include <optional>
#include <string>

namespace quil::pal {

// DBUS_SESSION_BUS_ADDRESS when set, else "unix:path=$XDG_RUNTIME_DIR/bus"
// when that socket exists; nullopt otherwise. Never launches a bus.
std::optional<std::string> session_bus_address();

}  // namespace quil::pal
