// The pages reach the analysis packs through eighteen commands:
//   pack_<id>_execute (eight, one per catalogue pack): {userId, action,
//     verticals?, bypassCache?} -> the PackResult object, or the
//     PackError's display text; each call is one task on the task runtime,
//     answered from the result cache when it can (packs/result_cache.hpp).
//     They need the language-model runtime ("runtime"), managed only when a
//     provider was configured at start-up.
//   pack_<id>_actions (eight): the pack's action ids in listed order.
//   pack_available_packs: the eight pack ids; pack_available_verticals:
//     ["anime-ip"].
#pragma once

#include <string>
#include <vector>

#include "command/command.hpp"
#include "llm/runtime.hpp"
#include "packs/base.hpp"

namespace quil::packs {

void register_commands(CommandTable& table);

// The context of one call: the verticals asked for that exist (a name met
// twice is built again; other names are skipped), the runtime's registry
// and store path, and the opener of read-only connections. Cannot fail.
PackContext build_context(const llm::AppRuntime& runtime, std::string user_id, const std::vector<std::string>& verticals,
                          StoreOpener open_store);

}  // namespace quil::packs
