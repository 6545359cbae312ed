// Screen capture on Wayland through the desktop portal (xdg-desktop-portal's
// org.freedesktop.portal.ScreenCast on the session bus): the user picks a
// window or a monitor in the portal's own dialog, and the portal hands over
// a PipeWire connection and the node of the chosen stream, which GStreamer's
// pipewiresrc films. A Wayland compositor lets no client read the screen
// any other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quil::pal {

// How the screen can be filmed in this session: X11 (also Xwayland on an
// X11 session) by reading the X screen, or through the portal when the
// session is Wayland (XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set),
// where the X screen of Xwayland shows none of the native windows.
enum class ScreenRoute { X11, Portal };
ScreenRoute screen_route(std::string_view session_type, std::string_view wayland_display);
// The same for this process's environment.
ScreenRoute current_screen_route();

enum class ScreenCastSource : uint32_t { Monitor = 1, Window = 2 };

// One granted screen cast. The portal ends it when this object goes (the
// session is closed and the bus connection, which the portal ties it to,
// is dropped). Not copyable; use from one thread at a time.
class ScreenCast {
 public:
  ~ScreenCast();
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;

  // The PipeWire connection (owned here; pipewiresrc takes a copy) and the
  // node of the stream the user chose.
  int pipewire_fd() const;
  uint32_t node_id() const;

  struct State;
  explicit ScreenCast(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Asks the portal on the bus at bus_address for a cast of one source of
// the wanted kind (a monitor when the portal offers no window casts), the
// cursor left out where the portal can, and waits for the user's choice at
// most wait. Blocking. Errors: "no desktop portal for screen casting: ...",
// "screen casting was refused" (the dialog was cancelled or denied),
// "the screen-casting portal did not answer in time", and the portal's own
// error texts.
std::expected<std::unique_ptr<ScreenCast>, std::string> open_screen_cast(const std::string& bus_address,
                                                                         ScreenCastSource wanted,
                                                                         std::chrono::milliseconds wait);

// True when the bus at bus_address has a portal offering screen casts
// (within about a second).
bool screen_cast_available(const std::string& bus_address);

}  // namespace quil::pal
