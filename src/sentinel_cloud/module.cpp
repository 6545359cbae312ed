#include "sentinel_cloud/module.hpp"

#include "sentinel_cloud/commands.hpp"
#include "sentinel_cloud/schema.hpp"

namespace quil::sentinel_cloud {

module::Module descriptor() {
  return {.name = "sentinel_cloud",
          .tables = {"sentinel_signals_local_cache", "sentinel_sync_watermark"},
          .create_tables = create_tables,
          .commands = {register_commands}};
}

}  // namespace quil::sentinel_cloud
