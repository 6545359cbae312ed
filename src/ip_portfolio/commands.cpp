#include "ip_portfolio/commands.hpp"

#include "ip_portfolio/benchmark_comparison.hpp"
#include "ip_portfolio/exec_export.hpp"
#include "ip_portfolio/health_score.hpp"
#include "ip_portfolio/metric_history.hpp"
#include "ip_portfolio/opportunity_manual.hpp"
#include "ip_portfolio/structured_action.hpp"
#include "llm/runtime.hpp"

namespace quil::ip_portfolio {
namespace {

// A record argument read by the strict reader over its JSON text.
template <class Read>
auto strict_record(Read read) {
  return [read](const nlohmann::json& value) { return read(value.dump()); };
}

// The score's key figures into the history, each on its own connection; a
// failed recording is dropped and the others are still tried.
void record_figures(const std::string& db_path, const std::string& user_id, const std::string& ip_id,
                    const HealthInputs& inputs, const HealthScore& score) {
  if (score.total) (void)record_metric(db_path, user_id, ip_id, "health_score", static_cast<double>(*score.total));
  if (inputs.mal_members) (void)record_metric(db_path, user_id, ip_id, "mal_members", static_cast<double>(*inputs.mal_members));
  (void)record_metric(db_path, user_id, ip_id, "reddit_subs", static_cast<double>(inputs.reddit_subs));
}

}  // namespace

namespace cmd {

HealthScore compute_ip_health(const std::string& db_path, const std::optional<std::string>& user_id,
                              const std::optional<std::string>& ip_id, const HealthInputs& inputs) {
  HealthScore score = compute_health(inputs);
  if (user_id && ip_id) record_figures(db_path, *user_id, *ip_id, inputs, score);
  return score;
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  table.at_once("compute_ip_health", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto user_id = c.arg<std::optional<std::string>>("userId");
    auto ip_id = c.arg<std::optional<std::string>>("ipId");
    HealthInputs inputs = c.arg_with("inputs", strict_record(read_health_inputs));
    return to_json(cmd::compute_ip_health(runtime.db_path, user_id, ip_id, inputs));
  });
  table.at_once("ip_metrics_diff", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [user_id, ip_id, days] = c.args<std::string, std::string, uint32_t>("userId", "ipId", "days");
    auto diffs = compute_diff(runtime.db_path, user_id, ip_id, days);
    if (!diffs) return std::unexpected(diffs.error());
    OrderedJson out = OrderedJson::array();
    for (const MetricDiff& d : *diffs) out.push_back(to_json(d));
    return out;
  });
  table.at_once("compute_opportunity_manual", kNothing, [](CallContext& c) -> CommandResult {
    OpportunityInputs inputs = c.arg_with("inputs", strict_record(read_opportunity_inputs));
    return to_json(compute_opportunity_manual(inputs));
  });
  table.at_once("decompose_ip_actions", kNothing, [](CallContext& c) -> CommandResult {
    return to_json(decompose_actions_static(c.arg<std::string>("ipId")));
  });
  table.at_once("compute_benchmark_comparison", kNothing, [](CallContext& c) -> CommandResult {
    return to_json(compute_benchmark(c.arg<std::string>("targetId")));
  });
  table.at_once("generate_executive_export", kNothing, [](CallContext& c) -> CommandResult {
    ExportRequest request = c.arg_with("req", strict_record(read_export_request));
    return to_json(generate_export(request));
  });
}

}  // namespace quil::ip_portfolio
