#include "animeip/commands.hpp"

#include "animeip/scheduler.hpp"
#include "animeip/store.hpp"
#include "command/command.hpp"
#include "llm/runtime.hpp"
#include "sentinel/commands.hpp"

namespace quil::animeip {

void register_commands(CommandTable& table) {
  // Writes each title's sns_buzz_metrics and ip_timeline_events rows.
  table.when_done("animeip_crawl_now", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto summary = run_crawl_for_owners(runtime.db_path, sentinel::acting_user(c));
    if (!summary) return std::unexpected(summary.error());
    return to_json(*summary);
  });
  table.at_once("aggregate_buzz_from_sentinel", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, ip_id, topic, days] =
        c.args<std::string, std::string, std::string, std::optional<uint32_t>>("userId", "ipId", "topic", "days");
    (void)page_user;
    auto rows = aggregate_sentinel_to_buzz(runtime.db_path, sentinel::acting_user(c), ip_id, topic, days.value_or(7));
    if (!rows) return std::unexpected(rows.error());
    return OrderedJson(*rows);
  });
  table.at_once("record_buzz_metric", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    (void)c.arg<std::string>("userId");
    const BuzzMetric metric = c.arg_with("metric", read_buzz_metric);
    if (auto done = record_buzz(runtime.db_path, sentinel::acting_user(c), metric); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.at_once("list_buzz_metrics", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, ip_id, from, to] =
        c.args<std::string, std::string, std::string, std::string>("userId", "ipId", "fromDate", "toDate");
    (void)page_user;
    auto rows = fetch_buzz_range(runtime.db_path, sentinel::acting_user(c), ip_id, from, to);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& m : *rows) out.push_back(to_json(m));
    return out;
  });
  table.at_once("add_timeline_event", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    (void)c.arg<std::string>("userId");
    const TimelineEvent event = c.arg_with("event", read_timeline_event);
    auto id = record_event(runtime.db_path, sentinel::acting_user(c), event);
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  });
  table.at_once("list_timeline_events", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, ip_id, from, to] =
        c.args<std::string, std::string, std::string, std::string>("userId", "ipId", "fromDate", "toDate");
    (void)page_user;
    auto rows = fetch_events_range(runtime.db_path, sentinel::acting_user(c), ip_id, from, to);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& e : *rows) out.push_back(to_json(e));
    return out;
  });
}

}  // namespace quil::animeip
