// The commerce pack ("commerce"): a draft product sheet of a new item
// for an online shop, from an idea and an optional target audience.
#include <array>

#include <fmt/format.h>

#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kPlanSystemPrompt =
    "あなたは EC 商品企画担当者です。顧客の声(会議要約・フィードバック抜粋)とターゲット層から、新商品の仕様 Draft を生成してください。\n"
    "出力 JSON のみ:{\"product_name\":\"…\",\"description\":\"…\",\"target_audience\":\"…\",\"key_features\":[…],\"price_range_jpy\":[low, high],\"variants\":[\"S/M/L\" 等],\"production_partners\":[\"印刷会社\" 等の候補],\"market_risk\":\"…\",\"first_run_units\":数値}";

constexpr std::array<FieldSpec, 2> kPlanParams = {{
    {"inspiration", FieldKind::Text},
    {"target_audience", FieldKind::OptText, Presence::Nullable},
}};
constexpr std::array<FieldSpec, 9> kProductPlanFields = {{
    {"product_name", FieldKind::Text},
    {"description", FieldKind::Text},
    {"target_audience", FieldKind::Text},
    {"key_features", FieldKind::TextList},
    {"price_range_jpy", FieldKind::U32List},
    {"variants", FieldKind::TextList},
    {"production_partners", FieldKind::TextList},
    {"market_risk", FieldKind::Text},
    {"first_run_units", FieldKind::U32},
}};
constexpr RecordSchema kProductPlan{"struct ProductPlan", kProductPlanFields};

PackOutcome plan_product(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kPlanParams}, "{inspiration, target_audience?}");
  if (!params) return std::unexpected(params.error());
  const nlohmann::json& p = *params;
  const std::string audience = p["target_audience"].is_string() ? p["target_audience"].get<std::string>() : "(未指定)";
  const std::string user =
      fmt::format("## インスピレーション\n{}\n\n## ターゲット層\n{}", p["inspiration"].get<std::string>(), audience);
  auto answer = ask_model(context, kPlanSystemPrompt, user, 1024);
  if (!answer) return std::unexpected(answer.error());
  auto plan = read_record_text(strip_code_fences(answer->text), kProductPlan);
  if (!plan) return std::unexpected(unreadable_reply("parse product plan", plan.error(), answer->text));
  return standard_result(std::move(*plan), 1.0, std::move(answer->model));
}

constexpr std::array<ActionBody, 1> kCommerceBodies = {{{"plan_product", plan_product}}};

class CommercePack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("commerce", kCommerceBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_commerce_pack() { return std::make_unique<CommercePack>(); }

}  // namespace quil::packs
