// The hiring pack ("hr"): an interview meeting's notes rated on five axes,
// with strengths, concerns, bias warnings and a recommendation.
#include <array>

#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kInterviewSystemPrompt =
    "あなたは公正で経験豊富な採用面接官です。面接 transcript の要約から、候補者を5軸で評価してください。\n"
    "軸(各 0-5、0=非常に低い、5=非常に高い):\n"
    "- communication: コミュニケーション能力\n"
    "- experience: 関連業務経験\n"
    "- cultural_fit: 組織カルチャーへの適合\n"
    "- motivation: 志望動機の明確さ\n"
    "- problem_solving: 問題解決力\n"
    "さらに Bias 検知: 差別的質問(年齢・性別・出身・宗教・婚姻・健康)や評価コメントを bias_warnings に列挙。\n"
    "出力 JSON のみ:{\"scores\":{...},\"strengths\":[…],\"concerns\":[…],\"bias_warnings\":[…],\"recommendation\":\"hire|hold|no_hire|next_round\",\"summary\":\"…\"}";

constexpr std::array<FieldSpec, 1> kInterviewParams = {{{"meeting_id", FieldKind::Text}}};
constexpr std::array<FieldSpec, 5> kInterviewScoresFields = {{
    {"communication", FieldKind::U8},
    {"experience", FieldKind::U8},
    {"cultural_fit", FieldKind::U8},
    {"motivation", FieldKind::U8},
    {"problem_solving", FieldKind::U8},
}};
constexpr RecordSchema kInterviewScores{"struct InterviewScores", kInterviewScoresFields};
constexpr std::array<FieldSpec, 6> kInterviewAnalysisFields = {{
    {"scores", FieldKind::Record, Presence::Required, 0, &kInterviewScores},
    {"strengths", FieldKind::TextList},
    {"concerns", FieldKind::TextList},
    {"bias_warnings", FieldKind::TextList},
    {"recommendation", FieldKind::Text},
    {"summary", FieldKind::Text},
}};
constexpr RecordSchema kInterviewAnalysis{"struct InterviewAnalysis", kInterviewAnalysisFields};

PackOutcome analyze_interview(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kInterviewParams}, "{meeting_id}");
  if (!params) return std::unexpected(params.error());
  const std::string meeting_id = (*params)["meeting_id"];
  auto answer = ask_over_meeting_summary(context, meeting_id, "no notes found for meeting ", "## 面接議事録要約",
                                         "\n上記から候補者を評価してください。", kInterviewSystemPrompt, 2048);
  if (!answer) return std::unexpected(answer.error());
  auto analysis = read_record_text(strip_code_fences(answer->text), kInterviewAnalysis);
  if (!analysis) return std::unexpected(unreadable_reply("parse interview analysis", analysis.error(), answer->text));
  return standard_result(std::move(*analysis), 1.5, std::move(answer->model));
}

constexpr std::array<ActionBody, 1> kHrBodies = {{{"analyze_interview", analyze_interview}}};

class HrPack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("hr", kHrBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_hr_pack() { return std::make_unique<HrPack>(); }

}  // namespace quil::packs
