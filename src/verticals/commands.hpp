// The page command of the verticals: one call from a title to its signals.
//
//   signals_for_title {title, maxAgeSecs?} -> [ExternalSignal]
//
// The anime vertical's signals for the title (exactly as given), from the
// per-title cache when its row is at most maxAgeSecs old (default 3600),
// else gathered over every source and cached when not empty. Errors: a
// title over the query limit, a negative maxAgeSecs (invalid input). Runs
// beside other calls: the sources are asked on the gathering lane, and the
// call answers when they are done or the gathering's deadline passes.
#pragma once

#include <memory>

#include "util/work_lane.hpp"

namespace quil {
class CommandTable;
}

namespace quil::verticals {

// The lane every gathering of the application asks its sources on (managed
// state, made at start-up).
struct GatherLane {
  std::shared_ptr<util::WorkLane> lane;
};

void register_commands(CommandTable& table);

}  // namespace quil::verticals
