// The tray's main-window commands in a program that shows no tray refuse as
// what this program is not set up with, through the application's
// dispatcher.
#include <gtest/gtest.h>

#include "support/refusal_kinds.hpp"
#include "tray/menu.hpp"

namespace quil::tray {
namespace {

TEST(TrayRefusalKinds, WithoutATrayTheMenuIsNotConfigured) {
  shell::App app;
  register_commands(app.commands());
  quil::testing::expect_refusal_kinds(
      app, {{"the menu", "get_tray_menu", nlohmann::json::object(), ErrorKind::NotConfigured, "unavailable"},
            {"an entry's action", "tray_menu_action", {{"id", "open"}}, ErrorKind::NotConfigured, "unavailable"}});
}

}  // namespace
}  // namespace quil::tray
