#include "reward/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "reward/commands.hpp"
#include "reward/rewards.hpp"
#include "reward/schema.hpp"
#include "reward/shrines.hpp"
#include "util/log.hpp"

namespace quil::reward {
namespace {

using module::StepResult;

StepResult seed_reward_tables(db::Connection& conn, module::StartupContext&) {
  reward::seed_shrines(conn);
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "reward",
          .tables = {"rewarded_items", "companion", "goshuin", "pilgrimage", "shrines", "league_week", "focus_session"},
          .create_tables = create_tables,
          .seed_tables = seed_reward_tables,
          .commands = {register_commands}};
}

}  // namespace quil::reward
