#include "sentinel_cloud/module.hpp"

#include "sentinel_cloud/cache.hpp"
#include "sentinel_cloud/commands.hpp"

namespace quil::sentinel_cloud {
namespace {

module::StepResult create_cache_indexes(db::Connection& conn, module::StartupContext&) {
  if (auto done = ensure_cache_indexes(conn); !done) return module::fatal_stop("cloud signal cache", done.error());
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "sentinel_cloud",
          .tables = {"sentinel_signals_local_cache", "sentinel_sync_watermark"},
          .create_tables = create_cache_indexes,
          .commands = {register_commands}};
}

}  // namespace quil::sentinel_cloud
