#include "verticals/module.hpp"

#include "verticals/commands.hpp"
#include "verticals/schema.hpp"

namespace quil::verticals {
namespace {

// Threads the application's gatherings share: one gathering's sources side
// by side, or a few gatherings at once.
constexpr unsigned kGatherLaneThreads = 12;

// The lane outlives every call (managed state); it is joined when the
// states go at exit, after sources past their bound stopped starting
// requests.
module::StepResult start_gather_lane(module::StartupContext& c) {
  c.manage_new<GatherLane>(GatherLane{std::make_shared<util::WorkLane>(util::ThreadName("quil-gather"), kGatherLaneThreads)});
  return {};
}

}  // namespace

// The cache's table is made by the store's base schema at start-up.
module::Module descriptor() {
  return {.name = "verticals",
          .tables = {"external_signal_cache"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"gather lane", {}, start_gather_lane}}};
}

}  // namespace quil::verticals
