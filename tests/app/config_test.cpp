#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/run.hpp"
#include "support/scoped_env.hpp"

namespace quil::app {
namespace {

struct PathsCase {
  const char* name;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string app_data;  // "" when unresolved
};
void PrintTo(const PathsCase& c, std::ostream* os) { *os << c.name; }

class ResolvePaths : public ::testing::TestWithParam<PathsCase> {};

TEST_P(ResolvePaths, PlacesTheDataFolderAfterTheXdgRules) {
  const PathsCase& c = GetParam();
  quil::testing::ScopedEnv env;
  c.xdg_data_home ? env.set("XDG_DATA_HOME", *c.xdg_data_home) : env.unset("XDG_DATA_HOME");
  c.home ? env.set("HOME", *c.home) : env.unset("HOME");

  shell::Paths paths = resolve_paths();

  EXPECT_EQ(paths.app_data.string(), c.app_data);
  EXPECT_EQ(paths.app_log.string(), c.app_data.empty() ? "" : c.app_data + "/logs");
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ResolvePaths,
    ::testing::Values(PathsCase{"xdg_absolute", "/data/u", "/home/u", "/data/u/com.quil.desktop"},
                      PathsCase{"xdg_relative_ignored", "rel/data", "/home/u", "/home/u/.local/share/com.quil.desktop"},
                      PathsCase{"xdg_empty_ignored", "", "/home/u", "/home/u/.local/share/com.quil.desktop"},
                      PathsCase{"xdg_without_home", "/data/u", std::nullopt, "/data/u/com.quil.desktop"},
                      PathsCase{"nothing_known", std::nullopt, std::nullopt, ""},
                      PathsCase{"empty_home", std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildConfig, HeadlessAlwaysBringsTheBridgeAndTheFourWindows) {
  quil::testing::ScopedEnv env;
  env.unset("QUIL_HTTP_BRIDGE");
  std::string program = "quil", headless = "--headless";
  char* with_flag[] = {program.data(), headless.data(), nullptr};
  char* without[] = {program.data(), nullptr};

  AppConfig config = build_config(2, with_flag);
  EXPECT_TRUE(config.headless);
  EXPECT_TRUE(config.http_bridge);
  ASSERT_EQ(config.windows.size(), 4u);
  EXPECT_EQ(config.windows.front().label, "main");

  AppConfig desktop = build_config(1, without);
  EXPECT_FALSE(desktop.headless);
}

}  // namespace
}  // namespace quil::app
