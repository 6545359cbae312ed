#include "app/command_registry.hpp"

#include "app/modules.hpp"

namespace quil::app {

void register_all_commands(CommandTable& table) {
  for (const module::Module& feature : all_modules()) {
    for (auto register_commands : feature.commands) register_commands(table);
  }
}

}  // namespace quil::app
