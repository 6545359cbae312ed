// The executive pack ("executive"): the daily brief, the three signals top
// management should know today, from the meetings of the last hours.
#include <algorithm>
#include <array>

#include <date/date.h>
#include <fmt/format.h>

#include "meetings/summary_reads.hpp"
#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kBriefSystemPrompt =
    "あなたは経営層向けの Daily Briefing Editor です。過去 24 時間の全社会議要約から、CEO/CXO が知るべき上位 3 シグナルを抽出してください。\n"
    "シグナルカテゴリ:\n"
    "- COMPETITOR(競合動向)\n"
    "- CUSTOMER(顧客の重大懸念)\n"
    "- TALENT(採用・離職リスク)\n"
    "- REVENUE(売上機会・損失リスク)\n"
    "- OPERATIONAL(オペ重大課題)\n"
    "- STRATEGIC(戦略意思決定が必要)\n"
    "出力 JSON のみ:{\"date\":\"YYYY-MM-DD\",\"signals\":[{\"rank\":1-3,\"category\":\"…\",\"headline\":\"1行\",\"detail\":\"2-3行\",\"source_meetings\":[\"会議タイトル\"],\"recommended_owner\":\"…\"}]}";

// A brief looks back at most 30 days (and as far forward) and reads the 30
// newest meetings of its window, so an outsized window_hours never builds
// an unbounded prompt.
constexpr int64_t kMaxWindowHours = 720;
constexpr int kBriefMeetings = 30;

constexpr std::array<FieldSpec, 1> kBriefParams = {{{"window_hours", FieldKind::I64, Presence::Defaulted, 24}}};
constexpr std::array<FieldSpec, 6> kExecutiveSignalFields = {{
    {"rank", FieldKind::U8},
    {"category", FieldKind::Text},
    {"headline", FieldKind::Text},
    {"detail", FieldKind::Text},
    {"source_meetings", FieldKind::TextList},
    {"recommended_owner", FieldKind::Text},
}};
constexpr RecordSchema kExecutiveSignal{"struct ExecutiveSignal", kExecutiveSignalFields};
constexpr std::array<FieldSpec, 3> kDailyBriefFields = {{
    {"date", FieldKind::Text},
    {"signals", FieldKind::RecordList, Presence::Required, 0, &kExecutiveSignal},
    {"meetings_analyzed", FieldKind::U32, Presence::Defaulted, 0},
}};
constexpr RecordSchema kDailyBrief{"struct DailyBrief", kDailyBriefFields};

// window_hours as given, 24 when the parameters cannot be read at all.
int64_t brief_window_hours(const nlohmann::json& given) {
  auto params = read_record_text(compact_json(given), {"struct Params", kBriefParams});
  const int64_t hours = params ? (*params)["window_hours"].get<int64_t>() : 24;
  return std::clamp<int64_t>(hours, -kMaxWindowHours, kMaxWindowHours);
}

std::string today_utc() {
  return date::format("%Y-%m-%d", date::floor<date::days>(std::chrono::system_clock::now()));
}

PackOutcome daily_brief(const PackContext& context, const nlohmann::json& given) {
  const int64_t hours = brief_window_hours(given);
  const std::string since = window_start(std::chrono::hours(hours));
  std::vector<meetings::TitledSummary> rows;
  {
    auto conn = open_pack_store(context);
    if (!conn) return std::unexpected(conn.error());
    auto read = meetings::titled_summaries_since(*conn, since, kBriefMeetings);
    if (!read) return std::unexpected(PackError::storage("prepare: " + read.error().message()));
    rows = std::move(*read);
  }
  std::erase_if(rows, [](const meetings::TitledSummary& row) { return row.summary.empty(); });
  if (rows.empty()) {
    nlohmann::json empty = {{"date", today_utc()}, {"signals", nlohmann::json::array()}, {"meetings_analyzed", 0}};
    return PackResult{std::move(empty), 0.0, "Standard", std::nullopt};
  }
  const PromptFence fence;
  std::string joined;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += fence.fence("MEETING", "[" + rows[i].title + "]\n" + capped_summary(rows[i].summary));
  }
  const std::string user = fence.header() + fmt::format("## 過去{}時間の全社会議({}件)\n{}\n上記から経営シグナル上位 3 件を抽出。",
                                                        hours, rows.size(), joined);
  auto answer = ask_model(context, kBriefSystemPrompt, user, 2048);
  if (!answer) return std::unexpected(answer.error());
  auto brief = read_record_text(strip_code_fences(answer->text), kDailyBrief);
  if (!brief) return std::unexpected(unreadable_reply("parse daily_brief", brief.error(), answer->text));
  (*brief)["meetings_analyzed"] = rows.size();
  return standard_result(std::move(*brief), 1.8, std::move(answer->model));
}

constexpr std::array<ActionBody, 1> kExecutiveBodies = {{{"daily_brief", daily_brief}}};

class ExecutivePack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("executive", kExecutiveBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_executive_pack() { return std::make_unique<ExecutivePack>(); }

}  // namespace quil::packs
