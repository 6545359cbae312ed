#include "integrations/work_tool_loop.hpp"

namespace quil::integrations {

LoopDeadline::LoopDeadline(const LoopLimits& limits)
    : clock_(limits.clock ? limits.clock : [] { return std::chrono::steady_clock::now(); }),
      end_(clock_() + limits.budget) {}

bool LoopDeadline::passed() const { return clock_() >= end_; }

}  // namespace quil::integrations
