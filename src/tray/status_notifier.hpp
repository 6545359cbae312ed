// The tray icon on a Linux desktop: a StatusNotifierItem (through
// libayatana-appindicator3) with the tray menu exported over D-Bus, the
// text beside the icon, and the idle or recording image. A middle click on
// the icon asks for the pop-up; StatusNotifierItem gives no icon rectangle,
// so the pop-up goes to the pointer.
//
// Create, use and destroy it on the GTK main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tray/menu.hpp"

namespace quil::tray {

struct StatusNotifierHandlers {
  // A chosen menu entry's id.
  std::function<void(const std::string& id)> on_entry;
  // The pop-up was asked for; the pointer's position in logical points.
  std::function<void(std::optional<std::pair<double, double>> pointer)> on_popup;
};

// Registers the item "quil-tray" with the session's StatusNotifierWatcher
// (and again whenever a watcher appears). icon_dir: a private folder where
// the icon images are written. Null when GTK has no display.
std::shared_ptr<TrayIconView> make_status_notifier_view(const std::filesystem::path& icon_dir,
                                                        StatusNotifierHandlers handlers);

}  // namespace quil::tray
