// The product pack ("product"): a meeting's notes turned into classified
// product feedback, each item with a verbatim quote.
#include <array>

#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kFeedbackSystemPrompt =
    "あなたは Product Manager Assistant です。会議要約からプロダクトフィードバックを構造化して抽出してください。\n"
    "カテゴリ: BUG / FEATURE_REQUEST / UX_ISSUE / PERF / DOCS / PRAISE / CHURN_RISK\n"
    "出力 JSON 配列のみ:[{\"category\":\"…\",\"summary\":\"…\",\"quote\":\"逐語\",\"severity\":\"low|med|high\",\"affected_feature\":\"…\"}]\n"
    " quote は議事録から逐語、捏造禁止、該当なしなら空配列。";

constexpr std::array<FieldSpec, 1> kFeedbackParams = {{{"meeting_id", FieldKind::Text}}};
constexpr std::array<FieldSpec, 5> kFeedbackItemFields = {{
    {"category", FieldKind::Text},
    {"summary", FieldKind::Text},
    {"quote", FieldKind::Text},
    {"severity", FieldKind::Text},
    {"affected_feature", FieldKind::Text},
}};
constexpr RecordSchema kFeedbackItem{"struct FeedbackItem", kFeedbackItemFields};

PackOutcome classify_feedback(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kFeedbackParams}, "{meeting_id}");
  if (!params) return std::unexpected(params.error());
  const std::string meeting_id = (*params)["meeting_id"];
  auto answer =
      ask_over_meeting_summary(context, meeting_id, "no notes for meeting ", "## 議事録要約", "", kFeedbackSystemPrompt, 1024);
  if (!answer) return std::unexpected(answer.error());
  // An unreadable reply is a failure rather than "no feedback", so it is
  // never cached as an answer.
  auto items = read_record_list_text(strip_code_fences(answer->text), kFeedbackItem);
  if (!items) return std::unexpected(unreadable_reply("parse feedback", items.error(), answer->text));
  return standard_result(std::move(*items), 1.0, std::move(answer->model));
}

constexpr std::array<ActionBody, 1> kProductBodies = {{{"classify_feedback", classify_feedback}}};

class ProductPack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("product", kProductBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_product_pack() { return std::make_unique<ProductPack>(); }

}  // namespace quil::packs
