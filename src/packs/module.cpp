#include "packs/module.hpp"

#include "packs/commands.hpp"
#include "packs/marketing/ip_image.hpp"
#include "packs/schema.hpp"

namespace quil::packs {

module::Module descriptor() {
  return {.name = "packs", .tables = {"pack_result_cache", "competitor_snapshots"},
          .create_tables = create_tables,
          .commands = {register_commands, marketing::register_ip_image_commands}};
}

}  // namespace quil::packs
