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
#include "support/own_threads.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::app::test {
namespace {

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

// Each module's tables go in after those of the modules before it in the
// list, and before any later one's: what it makes may name only tables that
// exist by then. Its foreign keys, views and triggers are checked as it
// makes them, on a store that holds the floor and the modules before it: a
// view is read, and each trigger is compiled by preparing an insert, an
// update and a delete on its table, which fails on a table its body names
// that is not there yet.
TEST(ModuleList, EachModulesTablesNameOnlyTablesMadeBeforeThem) {
  quil::testing::TempDir dir;
  auto opened = db::init_db(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  db::Connection& conn = *opened;
  auto names = [&conn](std::string_view type) {
    const auto all = quil::testing::column(conn, "SELECT name FROM sqlite_master WHERE type = '" + std::string(type) + "'");
    return std::set<std::string>(all.begin(), all.end());
  };
  size_t checked = 0;
  for (const module::Module& feature : all_modules()) {
    if (feature.create_tables == nullptr) continue;
    const auto tables_before = names("table");
    const auto views_before = names("view");
    const auto triggers_before = names("trigger");
    auto made = feature.create_tables(conn);
    ASSERT_TRUE(made) << feature.name << ": " << made.error().message();
    const auto tables = names("table");
    for (const std::string& table : tables) {
      if (tables_before.contains(table)) continue;
      for (const std::string& parent :
           quil::testing::column(conn, "SELECT \"table\" FROM pragma_foreign_key_list('" + table + "')")) {
        EXPECT_TRUE(tables.contains(parent)) << feature.name << ": " << table << " refers to " << parent;
        ++checked;
      }
    }
    for (const std::string& view : names("view")) {
      if (views_before.contains(view)) continue;
      EXPECT_TRUE(conn.prepare("SELECT * FROM " + view + " LIMIT 0")) << feature.name << ": view " << view;
      ++checked;
    }
    for (const std::string& trigger : names("trigger")) {
      if (triggers_before.contains(trigger)) continue;
      const std::string table =
          quil::testing::scalar(conn, "SELECT tbl_name FROM sqlite_master WHERE name = '" + trigger + "'");
      std::string every_column;  // an update of every column compiles the triggers of any of them
      for (const std::string& name : quil::testing::table_columns(conn, table)) {
        every_column += (every_column.empty() ? "" : ", ") + name + " = " + name;
      }
      for (const std::string& statement : {"INSERT INTO " + table + " SELECT * FROM " + table + " WHERE 0",
                                           "UPDATE " + table + " SET " + every_column + " WHERE 0",
                                           "DELETE FROM " + table + " WHERE 0"}) {
        auto prepared = conn.prepare(statement);
        EXPECT_TRUE(prepared) << feature.name << ": trigger " << trigger << ": "
                              << (prepared ? "" : prepared.error().message());
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 30u);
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
  const size_t before = quil::testing::own_thread_count();
  start_and_end();
  EXPECT_TRUE(quil::testing::own_threads_settle_to(before))
      << quil::testing::own_thread_count() << " threads, " << before << " before";
}

}  // namespace
}  // namespace quil::app::test
