// The week-by-week playbook for taking one title to overseas audiences,
// chosen by its size (catalogue members), rights structure and broadcast
// timing: dated tasks with an urgency colour and a role, three fallback
// courses, the estimated loss in yen when nothing is done and three
// comparable published series. Built in and pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quil::ip_portfolio {

enum class RightsStructure { Single, Committee, Complex };
enum class BroadcastTiming { PreBroadcast, During, PostBroadcast };

struct OpportunityInputs {
  std::optional<uint32_t> mal_members;  // absent: no catalogue entry
  RightsStructure rights = RightsStructure::Single;
  BroadcastTiming timing = BroadcastTiming::PreBroadcast;
};

struct ScheduleTask {
  int8_t week = 0;  // weeks from the playbook's week 0; negative before it
  std::string urgency;  // "red", "orange" or "green"
  std::string title;
  std::string assignee;
};

struct OpportunityResult {
  std::string pattern_id;  // e.g. "medium_committee_during"
  std::string label;       // e.g. "中規模 × 委員会 × 放送中"
  std::vector<ScheduleTask> schedule;
  std::vector<std::string> alternatives;
  int64_t loss_estimate_jpy = 0;
  std::vector<std::string> similar_benchmark_ips;
};

// Object or three-element array; rights and timing by their strings
// ("single", "committee", "complex"; "pre_broadcast", "during",
// "post_broadcast") or {"<string>": null}. "struct OpportunityInputs"
// names the record in errors.
std::expected<OpportunityInputs, std::string> read_opportunity_inputs(std::string_view json_text);

OpportunityResult compute_opportunity_manual(const OpportunityInputs& inputs);

ScheduleTask t(int8_t week, std::string_view urgency, std::string_view title, std::string_view assignee);

OrderedJson to_json(const OpportunityResult& result);

}  // namespace quil::ip_portfolio
