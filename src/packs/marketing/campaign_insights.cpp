// extract_campaign_insights: what one meeting's notes say about audiences,
// channels, targets, content ideas and risks, as a list of insights.
#include <array>

#include <fmt/format.h>

#include "meetings/summary_reads.hpp"
#include "packs/marketing/actions.hpp"
#include "packs/marketing/frame.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kCampaignSystemPrompt =
    "あなたはマーケティングアナリストです。会議の要約と決定事項から、キャンペーン運用に関連する洞察を抽出してください。カテゴリ:\n"
    "- AUDIENCE: ターゲット層・ペルソナの言及\n"
    "- CHANNEL: 利用チャネル(SNS/メール/広告)の言及\n"
    "- METRIC: 数値目標・実績の言及(CTR / CV / ROAS 等)\n"
    "- CONTENT_IDEA: コンテンツ企画案の言及\n"
    "- RISK: 法務・倫理・ブランドリスクの言及\n"
    "\n"
    "出力は JSON 配列のみ:[{\"category\":\"...\",\"summary\":\"...\",\"quote\":\"逐語\",\"recommended_next\":\"次のアクション\"}]\n"
    " quote は議事録から逐語、捏造禁止、該当なしなら空配列。";

constexpr std::array<FieldSpec, 1> kCampaignParams = {{{"meeting_id", FieldKind::Text}}};

constexpr std::array<FieldSpec, 4> kCampaignInsightFields = {{
    {"category", FieldKind::Text},
    {"summary", FieldKind::Text},
    {"quote", FieldKind::Text},
    {"recommended_next", FieldKind::Text},
}};
constexpr RecordSchema kCampaignInsight{"struct CampaignInsight", kCampaignInsightFields};

}  // namespace

PackOutcome extract_campaign_insights(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kCampaignParams}, "{meeting_id}");
  if (!params) return std::unexpected(params.error());
  const std::string& meeting_id = (*params)["meeting_id"].get_ref<const std::string&>();

  meetings::SummaryAndDecisions notes;
  {
    auto conn = open_db(context);
    if (!conn) return std::unexpected(conn.error());
    auto row = meetings::latest_notes_summary_and_decisions(*conn, meeting_id);
    if (!row) return std::unexpected(storage_failure("query notes", row.error()));
    if (!*row) return std::unexpected(PackError::storage("query notes: Query returned no rows", ErrorKind::NotFound));
    notes = std::move(**row);
  }
  if (!notes.summary) {
    return std::unexpected(PackError::storage(fmt::format("no notes for meeting {}", meeting_id), ErrorKind::NotFound));
  }

  const PromptFence fence;
  const std::string user = fence.header() + "## 議事録要約\n" + fence.fence("NOTES", capped_summary(*notes.summary)) +
                           "\n## 決定事項\n" +
                           (notes.decisions ? fence.fence("DECISIONS", capped_summary(*notes.decisions))
                                            : std::string("(なし)\n")) +
                           "\n上記から Campaign Insight を抽出。";
  auto answer = ask(context, Tier::Standard, WhenNoProvider::NoLlmProvider, kCampaignSystemPrompt, user, 1024);
  if (!answer) return std::unexpected(answer.error());
  // An unreadable reply is a failure, not "no insights", so it is never
  // cached as an answer.
  auto insights = read_reply_list(answer->text, kCampaignInsight);
  if (!insights) return std::unexpected(insights.error());
  return make_result(std::move(*insights), 1.0, Tier::Standard, std::move(answer->model));
}

}  // namespace quil::packs::marketing
