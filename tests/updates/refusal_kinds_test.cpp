// The update commands' refusals reach the settings page with their kind,
// through the application's dispatcher, in a program with no update service
// or none configured.
#include <gtest/gtest.h>

#include "support/refusal_kinds.hpp"
#include "updates/commands.hpp"

namespace quil::updates {
namespace {

TEST(UpdateRefusalKinds, WithoutAConfiguredServiceBothAreNotConfigured) {
  shell::App without;
  register_commands(without.commands());
  quil::testing::expect_refusal_kinds(
      without,
      {{"no update service", "cmd_check_update", nlohmann::json::object(), ErrorKind::NotConfigured, "unavailable"},
       {"no update service", "cmd_install_update", nlohmann::json::object(), ErrorKind::NotConfigured, "unavailable"}});

  shell::App unconfigured;
  auto& service = unconfigured.manage_new<UpdateService>();
  service.config = []() -> std::expected<UpdaterConfig, std::string> { return std::unexpected(std::string("no feed")); };
  register_commands(unconfigured.commands());
  quil::testing::expect_refusal_kinds(
      unconfigured, {{"no feed configured", "cmd_check_update", nlohmann::json::object(), ErrorKind::NotConfigured},
                     {"no feed configured", "cmd_install_update", nlohmann::json::object(), ErrorKind::NotConfigured}});
}

}  // namespace
}  // namespace quil::updates
