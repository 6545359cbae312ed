// The marketing pack ("marketing"): research actions about entertainment
// titles over the knowledge base, the meeting notes, the collected market
// signals and competitor pages. The whole action id picks one body, byte
// for byte; nothing runs around it.
#include <vector>

#include "packs/catalogue.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs {
namespace {

using namespace marketing;

// One line per action that has a body.
const std::vector<ActionBody> kMarketingBodies = {
    // drafts, trends, insights and watches
    {"generate_blog_post", generate_blog_post},
    {"extract_campaign_insights", extract_campaign_insights},
    {"detect_trends", detect_trends},
    {"competitor_research", competitor_research},
    {"brand_risk_sentinel", brand_risk_sentinel},

    // reports and research
    {"overseas_sentiment_research", overseas_sentiment_research},
    {"weekly_pulse_report", weekly_pulse_report},
    {"benchmark_library_lookup", benchmark_library_lookup},
    {"fandom_ecosystem_map", fandom_ecosystem_map},
    {"strategic_playbook_generate", strategic_playbook_generate},
    {"market_channel_matrix", market_channel_matrix},
    {"time_series_correlation", time_series_correlation},
};

class MarketingPack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("marketing", kMarketingBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_marketing_pack() { return std::make_unique<MarketingPack>(); }

}  // namespace quil::packs
