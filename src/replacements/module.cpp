#include "replacements/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "replacements/commands.hpp"
#include "replacements/replacements.hpp"
#include "util/log.hpp"

namespace quil::replacements {
namespace {

using module::StepResult;


db::Result<void> create_replacements_tables(db::Connection& conn) {
  if (auto done = replacements::create_replacements_table(conn); !done) {
    return module::tables_failed("failed to create replacements table", done.error());
  }
  return {};
}

StepResult seed_replacements(db::Connection& conn, module::StartupContext&) {
  if (auto done = replacements::seed_default_replacements(conn); !done) {
    util::logger("quil::app")->warn("failed to seed default replacements: {}", done.error());
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "replacements",
          .tables = {"replacements"},
          .create_tables = create_replacements_tables,
          .seed_tables = seed_replacements,
          .commands = {register_commands}};
}

}  // namespace quil::replacements
