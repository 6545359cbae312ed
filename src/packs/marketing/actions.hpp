// The marketing pack's actions, one file each; marketing_pack.cpp lists the
// ones it runs. Each reads its params, gathers its evidence and returns its
// report or one error (packs/marketing/frame.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include "packs/base.hpp"

namespace quil::packs::marketing {

PackOutcome generate_blog_post(const PackContext& context, const nlohmann::json& params);
PackOutcome extract_campaign_insights(const PackContext& context, const nlohmann::json& params);
PackOutcome detect_trends(const PackContext& context, const nlohmann::json& params);
PackOutcome competitor_research(const PackContext& context, const nlohmann::json& params);
PackOutcome overseas_sentiment_research(const PackContext& context, const nlohmann::json& params);
PackOutcome brand_risk_sentinel(const PackContext& context, const nlohmann::json& params);
PackOutcome weekly_pulse_report(const PackContext& context, const nlohmann::json& params);
PackOutcome benchmark_library_lookup(const PackContext& context, const nlohmann::json& params);
PackOutcome fandom_ecosystem_map(const PackContext& context, const nlohmann::json& params);
PackOutcome strategic_playbook_generate(const PackContext& context, const nlohmann::json& params);
PackOutcome market_channel_matrix(const PackContext& context, const nlohmann::json& params);
PackOutcome time_series_correlation(const PackContext& context, const nlohmann::json& params);

}  // namespace quil::packs::marketing
