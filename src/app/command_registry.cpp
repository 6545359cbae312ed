#include "app/command_registry.hpp"

#include "app/modules.hpp"

namespace quil::app {

void register_all_commands(CommandTable& table, const std::vector<module::Module>& modules) {
  for (const module::Module& feature : modules) {
    for (auto register_commands : feature.commands) register_commands(table);
  }
}

void register_all_commands(CommandTable& table) { register_all_commands(table, all_modules()); }

}  // namespace quil::app
