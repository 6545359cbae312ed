// The marketing action "weekly_pulse_report": a periodic health check of
// every title the user watches. For each enabled Sentinel watch the
// signals of the current window and of the one before it are counted, the
// change is given in percent and flagged as a spike, a drop or stable, and
// the leading signal kinds are listed; the model writes only the movers
// summary, the focus points and a Markdown report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs::marketing {

// lookback_days of {"lookback_days": n} or [n]; 7 for anything else
// (no params, another type, a fraction, a key given twice).
int64_t pulse_lookback_days(const nlohmann::json& params);

// The change from previous to current in percent, in 32-bit floating
// point: (t - p) / p * 100, or 100 when p is 0 and t is not, 0 when both are.
float pulse_change_pct(uint32_t current, uint32_t previous);

// "spike" above +50, "drop" below -50, else "stable" (both bounds stable).
std::string_view pulse_anomaly(float change_pct);


}  // namespace quil::packs::marketing
