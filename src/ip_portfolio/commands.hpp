// The portfolio tools' page commands: compute_ip_health (the score, with
// the title's key figures recorded), ip_metrics_diff, compute_opportunity_manual,
// decompose_ip_actions, compute_benchmark_comparison and
// generate_executive_export.
#pragma once

#include "command/command.hpp"

namespace quil::ip_portfolio {

void register_commands(CommandTable& table);

}  // namespace quil::ip_portfolio
