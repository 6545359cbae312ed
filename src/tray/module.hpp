// The tray module as the application assembles it (module/module.hpp).
#pragma once

#include "tray/menu.hpp"
#include "module/module.hpp"

namespace quil::tray {

module::Module descriptor();

// What the caller of start-up chooses for the tray, left in the start-up
// context's handoff: the tray icon on the desktop (made on the main thread;
// empty or null: a tray without a desktop, which no tray shows) and the
// coming week's calendar events (empty: the linked Google accounts').
struct TrayChoices {
  std::function<std::shared_ptr<TrayIconView>(shell::App&)> make_view;
  EventFetch events;
};

}  // namespace quil::tray
