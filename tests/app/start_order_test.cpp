// The start order sorted from what the steps run after and what the
// modules need, the faults that stop it, and the reference page of the
// assembled program's order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/modules.hpp"
#include "app/setup.hpp"
#include "app/start_order.hpp"
#include "db/db.hpp"
#include "module/module.hpp"
#include "security/encryption.hpp"
#include "setup_fixture.hpp"
#include "support/source_tree.hpp"
#include "verticals/commands.hpp"

namespace quil::app::test {
namespace {

using module::Phase;

module::StepResult no_work(module::StartupContext&) { return {}; }

module::Step step(std::string_view name, std::vector<std::string_view> after = {}, Phase phase = Phase::First) {
  return {name, std::move(after), no_work, phase};
}

module::Module feature(std::string_view name, std::vector<module::Step> steps, std::vector<std::string_view> needs = {}) {
  return {.name = name, .needs = std::move(needs), .steps = std::move(steps)};
}

std::expected<std::vector<std::string>, std::string> order_names(const std::vector<module::Module>& modules) {
  std::vector<const module::Module*> listed;
  for (const module::Module& m : modules) listed.push_back(&m);
  auto order = order_steps(listed);
  if (!order) return std::unexpected(order.error());
  std::vector<std::string> names;
  for (const PlacedStep& placed : *order) names.emplace_back(placed.step->name);
  return names;
}

struct OrderCase {
  const char* name;
  std::vector<module::Module> modules;
  std::vector<std::string> expected;
};

TEST(StartOrder, StepsRunAfterWhatTheyNameAndOtherwiseKeepTheListedOrder) {
  const OrderCase cases[] = {
      {"no needs: the module list, then each module's own order",
       {feature("m1", {step("a"), step("b")}), feature("m2", {step("c")})},
       {"a", "b", "c"}},
      {"a step waits for a later module's step; the others keep their places",
       {feature("m1", {step("a", {"c"}), step("b")}), feature("m2", {step("c")})},
       {"b", "c", "a"}},
      {"the first listed of the ready steps goes first, however far down its wait was",
       {feature("m1", {step("a", {"d"}), step("b", {"a"})}), feature("m2", {step("c"), step("d")})},
       {"c", "d", "a", "b"}},
      {"a module that needs another runs after all of its steps",
       {feature("m1", {step("a"), step("b")}, {"m2"}), feature("m2", {step("c"), step("d")})},
       {"c", "d", "a", "b"}},
      {"the last phase runs once every first-phase step has run",
       {feature("m1", {step("a", {}, Phase::Last), step("b")}), feature("m2", {step("c")})},
       {"b", "c", "a"}},
      {"last-phase steps keep their own needs",
       {feature("m1", {step("a", {"b"}, Phase::Last)}), feature("m2", {step("b", {}, Phase::Last)})},
       {"b", "a"}},
      {"a module's need holds its first-phase steps back only by the other's first phase",
       {feature("m1", {step("a"), step("x", {}, Phase::Last)}, {"m2"}),
        feature("m2", {step("b", {}, Phase::Last), step("c")})},
       {"c", "a", "b", "x"}},
  };
  for (const OrderCase& c : cases) {
    auto order = order_names(c.modules);
    ASSERT_TRUE(order) << c.name << ": " << order.error();
    EXPECT_EQ(*order, c.expected) << c.name;
  }
}

struct FaultCase {
  const char* name;
  std::vector<module::Module> modules;
  std::string message;
};

TEST(StartOrder, NeedsThatCannotBeMetAreRefusedByName) {
  const FaultCase cases[] = {
      {"unknown step",
       {feature("m1", {step("a", {"nowhere"})})},
       R"(start-up step "a" of module "m1" runs after "nowhere", which no module declares)"},
      {"unknown module", {feature("m1", {step("a")}, {"m9"})}, R"(module "m1" needs "m9", which is not in the module list)"},
      {"one step name twice",
       {feature("m1", {step("a")}), feature("m2", {step("a")})},
       R"(two start-up steps are named "a" (modules "m1" and "m2"))"},
      {"one module name twice", {feature("m1", {}), feature("m1", {})}, R"(two modules are named "m1")"},
      {"a first-phase step after a last-phase one",
       {feature("m1", {step("a", {"b"})}), feature("m2", {step("b", {}, Phase::Last)})},
       R"(start-up step "a" runs in the first phase, after "b", which runs in the last)"},
      {"a loop of three",
       {feature("m1", {step("a", {"c"}), step("b", {"a"})}), feature("m2", {step("c", {"b"})})},
       R"(start-up steps wait on each other: "a" after "c" after "b" after "a")"},
      {"a step after itself", {feature("m1", {step("a", {"a"})})}, R"(start-up steps wait on each other: "a" after "a")"},
      {"a loop through a module's need",
       {feature("m1", {step("a")}, {"m2"}), feature("m2", {step("b", {"a"})})},
       R"(start-up steps wait on each other: "a" after "b" after "a")"},
      {"only the loop is named, not what waits on it",
       {feature("m1", {step("x", {"a"}), step("a", {"b"}), step("b", {"a"})})},
       R"(start-up steps wait on each other: "a" after "b" after "a")"},
      {"a first-phase loop, with a last-phase step listed before it",
       {feature("m1", {step("z", {}, Phase::Last), step("a", {"b"}), step("b", {"a"})})},
       R"(start-up steps wait on each other: "a" after "b" after "a")"},
      {"a last-phase loop",
       {feature("m1", {step("a", {"b"}, Phase::Last), step("b", {"a"}, Phase::Last), step("c")})},
       R"(start-up steps wait on each other: "a" after "b" after "a")"},
  };
  for (const FaultCase& c : cases) {
    auto order = order_names(c.modules);
    ASSERT_FALSE(order) << c.name;
    EXPECT_EQ(order.error(), c.message) << c.name;
  }
}

// What a module's steps saw of the application when they ran.
struct Seen {
  static inline bool key_state_made = false;
  static inline bool gather_lane_made = false;
};

module::StepResult look_for_the_key(module::StartupContext& c) {
  Seen::key_state_made = c.states().find<security::EncryptionState>() != nullptr;
  return {};
}
module::StepResult look_for_the_gather_lane(module::StartupContext& c) {
  Seen::gather_lane_made = c.states().find<verticals::GatherLane>() != nullptr;
  return {};
}

// A module given beside the module list joins the one order: its
// first-phase step right after what it names, its last-phase step after
// every module's first phase (the gathering lane, made by a first-phase
// step of a module listed after it, included).
TEST_F(SetupTest, AModulesStepsRunWhereTheirNeedsPutThem) {
  SetupOptions opts = options();
  opts.modules = all_modules();
  opts.modules.insert(opts.modules.begin(),
                      {.name = "probe",
                       .steps = {{"probe key", {"field-encryption key"}, look_for_the_key},
                                 {"probe lane", {}, look_for_the_gather_lane, Phase::Last}}});
  Seen::key_state_made = Seen::gather_lane_made = false;
  auto app = make_app();
  ASSERT_TRUE(run_setup(*app, opts));
  join_threads();
  EXPECT_TRUE(Seen::key_state_made);
  EXPECT_TRUE(Seen::gather_lane_made);
}

// Steps that cannot be ordered stop the start before its first step.
TEST_F(SetupTest, AStartWhoseStepsCannotBeOrderedStopsBeforeAnyStep) {
  SetupOptions opts = options();
  opts.modules = all_modules();
  opts.modules.push_back({.name = "probe", .steps = {{"probe", {"probe later"}, no_work}, {"probe later", {"probe"}, no_work}}});
  auto app = make_app();
  auto done = run_setup(*app, opts);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SetupError::Kind::Fatal);
  EXPECT_EQ(done.error().stop_message(),
            R"(failed to order the start-up steps: start-up steps wait on each other: "probe" after "probe later" after "probe")");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "logs" / "Quil.log"));  // not even the logger ran
  EXPECT_EQ(app->try_state<db::DbState>(), nullptr);
}

constexpr std::string_view kRegenerate = "QUIL_WRITE_REFERENCE=1 build/tests/test_app --gtest_filter='StartOrderReference.*'";

// docs/start-order.md is the order the assembled program starts in; with
// QUIL_WRITE_REFERENCE set, this writes it instead.
TEST(StartOrderReference, TheCheckedInPageIsTheAssembledOrder) {
  auto order = start_up_order();
  ASSERT_TRUE(order) << order.error();
  const std::string page = start_order_reference(*order, kRegenerate);
  const std::filesystem::path file = quil::testing::source_tree() / "docs" / "start-order.md";
  if (const char* write = std::getenv("QUIL_WRITE_REFERENCE"); write != nullptr && *write != '\0') {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << page;
    GTEST_SKIP() << "wrote " << file.string();
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream checked_in;
  checked_in << in.rdbuf();
  EXPECT_EQ(checked_in.str(), page) << file.string() << " is not the assembled start order; write it again with:\n  "
                                    << kRegenerate;
}

}  // namespace
}  // namespace quil::app::test
