#include "packs/catalogue.hpp"

#include <array>

#include "verticals/anime/anime_vertical.hpp"

namespace quil::packs {
namespace {

constexpr std::array<std::string_view, 12> kMarketingActions = {
    "generate_blog_post",       "extract_campaign_insights", "detect_trends",
    "competitor_research",      "overseas_sentiment_research", "brand_risk_sentinel",
    "weekly_pulse_report",      "benchmark_library_lookup",  "fandom_ecosystem_map",
    "strategic_playbook_generate", "market_channel_matrix",  "time_series_correlation"};
constexpr std::array<std::string_view, 5> kSalesActions = {"extract_intent_signals", "generate_sequence", "crm_sync",
                                                           "form_outreach", "classify_reply"};
constexpr std::array<std::string_view, 4> kHrActions = {"analyze_interview", "score_candidate", "ats_sync",
                                                        "detect_attrition_risk"};
constexpr std::array<std::string_view, 4> kCsActions = {"account_health", "predict_churn", "classify_ticket",
                                                        "renewal_alert"};
constexpr std::array<std::string_view, 4> kExecutiveActions = {"daily_brief", "strategic_decision_support",
                                                               "kpi_update", "weekly_strategic_report"};
constexpr std::array<std::string_view, 4> kProductActions = {"classify_feedback", "draft_requirements",
                                                             "compute_priority", "compare_competitors"};
constexpr std::array<std::string_view, 4> kAllianceActions = {"discover_partners", "draft_proposal",
                                                              "track_negotiation", "compare_terms"};
constexpr std::array<std::string_view, 6> kCommerceActions = {"plan_product",    "generate_ec_page",
                                                              "inventory_alert", "shipping_notify",
                                                              "handle_customer", "order_merch"};

constexpr std::array<PackInfo, 8> kCatalogue = {{
    {"marketing", kMarketingActions},
    {"sales", kSalesActions},
    {"hr", kHrActions},
    {"cs", kCsActions},
    {"executive", kExecutiveActions},
    {"product", kProductActions},
    {"alliance", kAllianceActions},
    {"commerce", kCommerceActions},
}};

constexpr std::array<std::string_view, 1> kVerticals = {verticals::kAnimeVerticalName};

}  // namespace

std::span<const PackInfo> pack_catalogue() { return kCatalogue; }

const PackInfo* find_pack(std::string_view id) {
  for (const PackInfo& info : kCatalogue) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

std::span<const std::string_view> available_verticals() { return kVerticals; }

std::unique_ptr<PackBase> make_pack(std::string_view id) {
  if (id == "marketing") return make_marketing_pack();
  if (id == "sales") return make_sales_pack();
  if (id == "hr") return make_hr_pack();
  if (id == "cs") return make_cs_pack();
  if (id == "executive") return make_executive_pack();
  if (id == "product") return make_product_pack();
  if (id == "alliance") return make_alliance_pack();
  if (id == "commerce") return make_commerce_pack();
  return nullptr;
}

PackOutcome dispatch_action(std::string_view pack_id, std::span<const ActionBody> bodies, const PackContext& context,
                            const PackAction& action) {
  for (const ActionBody& body : bodies) {
    if (body.id == action.name) return body.run(context, action.params);
  }
  const PackInfo* info = find_pack(pack_id);
  if (info != nullptr) {
    for (std::string_view listed : info->actions) {
      if (listed == action.name) return std::unexpected(PackError::unimplemented(action.name));
    }
  }
  return std::unexpected(PackError::unknown_action(action.name));
}

}  // namespace quil::packs
