// What to do next for one title of the portfolio: concrete marketing
// actions in three urgency buckets, each with its owner role, cost,
// expected effect, the case behind the estimate, the templates to start
// from and, for the portfolio's titles, a return-on-investment estimate.
// A look-up in a built-in table; pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quil::ip_portfolio {

// This module's own three colours, written "green", "yellow", "red".
enum class ActionUrgency { Green, Yellow, Red };

struct RoiCalculation {
  int64_t cost_jpy = 0;
  std::string cost_breakdown;
  int64_t expected_revenue_jpy = 0;
  std::string revenue_basis;
  std::string similar_case_evidence;
  float roi_multiplier = 0;  // 999.0 stands for a return without outlay
  uint16_t payback_days = 0;
};

struct StructuredAction {
  std::string title;
  ActionUrgency urgency = ActionUrgency::Green;
  std::string assignee;
  std::string cost;  // as shown, e.g. "無料", "¥50,000/月"
  std::string effect_estimate;
  std::string effect_evidence;
  std::vector<std::string> templates;
  std::optional<RoiCalculation> roi;
};

struct StructuredActions {
  std::vector<StructuredAction> green;
  std::vector<StructuredAction> yellow;
  std::vector<StructuredAction> red;
};

// The title whose alias equals id byte for byte (its id, Japanese or
// English title), else the generic entry: one action a bucket, no estimate.
StructuredActions decompose_actions_static(std::string_view id);

OrderedJson to_json(const StructuredActions& actions);

}  // namespace quil::ip_portfolio
