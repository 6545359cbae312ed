// The portfolio tools' page commands: compute_ip_health (the score, with
// the title's key figures recorded), ip_metrics_diff, compute_opportunity_manual,
// decompose_ip_actions, compute_benchmark_comparison and
// generate_executive_export.
#pragma once

#include <optional>
#include <string>

#include "command/command.hpp"
#include "ip_portfolio/health_score.hpp"

namespace quil::ip_portfolio {

void register_commands(CommandTable& table);

namespace cmd {

// The health command's body: the score, and with both ids the title's
// figures into the history ("health_score" when there is a total,
// "mal_members" when given, "reddit_subs" always), each on its own
// connection. A recording that fails is dropped and the others are still
// tried: the score is the answer either way.
HealthScore compute_ip_health(const std::string& db_path, const std::optional<std::string>& user_id,
                              const std::optional<std::string>& ip_id, const HealthInputs& inputs);

}  // namespace cmd

}  // namespace quil::ip_portfolio
