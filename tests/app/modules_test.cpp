// The program assembled from the module list: each command once, each
// module's start-up tables made, every step in the one order, and no thread a
// start left behind once the application ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/command_registry.hpp"
#include "app/modules.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "command/command.hpp"
#include "db/db.hpp"
#include "preferences/preferences.hpp"
#include "setup_fixture.hpp"
#include "support/sql.hpp"

namespace quil::app::test {
namespace {

size_t modules_test_thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(ModuleList, EveryCommandIsRegisteredByExactlyOneModule) {
  std::map<std::string, std::vector<std::string>> owners;
  for (const module::Module& feature : all_modules()) {
    CommandTable own;
    for (auto register_commands : feature.commands) register_commands(own);
    for (const std::string& name : own.names()) owners[name].emplace_back(feature.name);
  }
  for (const auto& [name, modules] : owners) EXPECT_EQ(modules.size(), 1u) << name;

  CommandTable table;
  register_all_commands(table);
  std::set<std::string> assembled;
  for (auto& name : table.names()) assembled.insert(name);
  std::set<std::string> declared;
  for (const auto& [name, modules] : owners) declared.insert(name);
  EXPECT_EQ(assembled, declared);
  EXPECT_GT(table.size(), 100u);
}

TEST(ModuleList, ModulesAndStepsHaveOneNameEachAndEveryStepHasItsPlaceInTheOrder) {
  std::set<std::string_view> names;
  size_t declared = 0;
  for (const module::Module& feature : all_modules()) {
    EXPECT_TRUE(names.insert(feature.name).second) << feature.name;
    for (const module::Step& step : feature.steps) {
      EXPECT_NE(step.run, nullptr) << step.name;
      ++declared;
    }
  }
  const auto order = start_up_order();
  ASSERT_TRUE(order) << order.error();
  std::set<std::string_view> ordered;
  size_t from_modules = 0;
  for (const PlacedStep& placed : *order) {
    EXPECT_TRUE(ordered.insert(placed.step->name).second) << placed.step->name;
    if (placed.module->name != "app") ++from_modules;
  }
  EXPECT_EQ(from_modules, declared);
  EXPECT_EQ(order->front().step->name, "logger");
}

// Each key of the preferences record belongs to one module, the one whose
// behaviour it changes. A module may also declare rows of its own that the
// record does not carry (the Notion database it posts to); no key is
// declared twice.
TEST(ModuleList, EveryPreferenceKeyIsDeclaredByExactlyOneModule) {
  std::set<std::string> record_keys;
  const OrderedJson record = preferences::to_json(preferences::UserPreferences{});
  for (const auto& [key, value] : record.items()) record_keys.insert(key);
  ASSERT_GE(record_keys.size(), 40u);
  std::map<std::string, std::vector<std::string>> owners;
  for (const module::Module& feature : all_modules()) {
    for (std::string_view key : feature.settings) {
      owners[std::string(key)].emplace_back(feature.name);
    }
  }
  for (const auto& [key, declared_by] : owners) {
    EXPECT_EQ(declared_by.size(), 1u) << key << " is declared by " << declared_by.size() << " modules";
  }
  for (const std::string& key : record_keys) {
    EXPECT_EQ(owners[key].size(), 1u) << key << " is declared by " << owners[key].size() << " modules";
  }
}

// Every table a module creates at start-up is in the store afterwards.
TEST_F(SetupTest, EveryModulesStartUpTablesExistAfterStartUp) {
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  auto held = app->try_state<db::DbState>()->lock();
  ASSERT_TRUE(held);
  const auto all = quil::testing::column(**held, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')");
  const std::set<std::string> present(all.begin(), all.end());
  size_t checked = 0;
  for (const module::Module& feature : all_modules()) {
    if (feature.create_tables == nullptr) continue;
    for (std::string_view table : feature.tables) {
      EXPECT_TRUE(present.contains(std::string(table))) << feature.name << ": " << table;
      ++checked;
    }
  }
  EXPECT_GE(checked, 5u);  // audit_log, security_policies, action_items_tracker, ...
}

// A start with the program's own thread starter, then the end of the
// program: every thread the start made is gone once shutdown returns.
// The embedding back-fill (a Gemini key is set) waits a few seconds before
// its first look, so its thread is still running when the quit comes.
TEST_F(SetupTest, NoThreadOfAStartOutlivesItsShutdown) {
  env_.set("GEMINI_API_KEY", "gemini-test-key");
  auto start_and_end = [this] {
    auto app = make_app();
    SetupOptions opts = options();
    opts.start_thread = {};  // the program's own threads, as in a real start
    ASSERT_TRUE(run_setup(*app, opts));
    on_exit_requested(*app);
    app->wait_idle();
    join_startup_threads(*app);
  };
  start_and_end();  // the process-wide services start their threads once
  const size_t before = modules_test_thread_count();
  start_and_end();
  EXPECT_LE(modules_test_thread_count(), before);
}

}  // namespace
}  // namespace quil::app::test
