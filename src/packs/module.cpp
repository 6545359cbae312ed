#include "packs/module.hpp"

#include "packs/commands.hpp"

namespace quil::packs {

// The cache's table comes with the store's base schema; this module holds
// its SQL.
module::Module descriptor() {
  return {.name = "packs", .tables = {"pack_result_cache"}, .commands = {register_commands}};
}

}  // namespace quil::packs
