#include "packs/module.hpp"

#include "packs/commands.hpp"
#include "packs/marketing/ip_image.hpp"

namespace quil::packs {

// The cache's and the competitor snapshots' tables come with the store's
// base schema; this module holds their SQL.
module::Module descriptor() {
  return {.name = "packs", .tables = {"pack_result_cache", "competitor_snapshots"},
          .commands = {register_commands, marketing::register_ip_image_commands}};
}

}  // namespace quil::packs
