// The marketing action "strategic_playbook_generate": an overseas launch
// playbook for a title from its conditions (how popular the source work
// is, how its rights holders are organised, where it stands relative to
// broadcast). The model writes the ideal timeline, constrained
// alternatives, milestones, risks and a Markdown playbook; the action
// writes the caller's conditions into the result.
#pragma once

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs::marketing {


}  // namespace quil::packs::marketing
