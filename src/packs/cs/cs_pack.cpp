// The customer-success pack ("cs"): the health of a customer account from
// the recent meetings that name it.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "meetings/summary_reads.hpp"
#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kHealthSystemPrompt =
    "あなたは Customer Success のヘルスチェックアナリストです。直近の会議要約から、顧客の現状を 0-100 の health score で評価してください。\n"
    "判定軸:\n"
    "- engagement(会議頻度・出席度)\n"
    "- sentiment(ポジ/ネガの傾向)\n"
    "- product_adoption(導入進捗・利用度の言及)\n"
    "- support_load(サポート負荷の高低)\n"
    "- expansion_signal(追加導入・アップセル兆候)\n"
    "出力 JSON のみ:{\"health_score\":0-100,\"axes\":{...0-100...},\"summary\":\"…\",\"top_risks\":[…],\"top_opportunities\":[…],\"recommended_action\":\"…\"}";

// The window reaches back at most ten years (and as far forward), so an
// outsized lookback_days can neither overflow the clock nor mean more than
// the store can hold; at most ten meetings go into the prompt.
constexpr int64_t kMaxLookbackDays = 3650;
constexpr int kHealthMeetings = 10;

constexpr std::array<FieldSpec, 2> kHealthParams = {{
    {"account_name", FieldKind::Text},
    {"lookback_days", FieldKind::I64, Presence::Defaulted, 30},
}};
constexpr std::array<FieldSpec, 5> kHealthAxesFields = {{
    {"engagement", FieldKind::U8},
    {"sentiment", FieldKind::U8},
    {"product_adoption", FieldKind::U8},
    {"support_load", FieldKind::U8},
    {"expansion_signal", FieldKind::U8},
}};
constexpr RecordSchema kHealthAxes{"struct HealthAxes", kHealthAxesFields};
constexpr std::array<FieldSpec, 7> kAccountHealthFields = {{
    {"health_score", FieldKind::U8},
    {"axes", FieldKind::Record, Presence::Required, 0, &kHealthAxes},
    {"summary", FieldKind::Text},
    {"top_risks", FieldKind::TextList},
    {"top_opportunities", FieldKind::TextList},
    {"recommended_action", FieldKind::Text},
    {"meetings_analyzed", FieldKind::U32, Presence::Defaulted, 0},
}};
constexpr RecordSchema kAccountHealth{"struct AccountHealth", kAccountHealthFields};

PackOutcome account_health(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kHealthParams}, "{account_name, lookback_days?}");
  if (!params) return std::unexpected(params.error());
  const std::string& account = (*params)["account_name"].get_ref<const std::string&>();
  const int64_t days = std::clamp<int64_t>((*params)["lookback_days"].get<int64_t>(), -kMaxLookbackDays, kMaxLookbackDays);
  const std::string since = window_start(std::chrono::hours(24) * days);
  std::vector<std::string> summaries;
  {
    auto conn = open_pack_store(context);
    if (!conn) return std::unexpected(conn.error());
    auto read = meetings::summaries_matching(*conn, since, "%" + account + "%", kHealthMeetings);
    if (!read) return std::unexpected(PackError::storage("prepare: " + read.error().message()));
    summaries = std::move(*read);
  }
  if (summaries.empty()) {
    return std::unexpected(PackError::storage(fmt::format("no meetings found for '{}' in last {} days", account, days),
                                              ErrorKind::NotFound));
  }
  const PromptFence fence;
  std::string blocks;
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) blocks += "\n";
    blocks += fmt::format("[会議{}]\n", i + 1) + fence.fence("SUMMARY", capped_summary(summaries[i]));
  }
  const std::string user = fence.header() + fmt::format("## 顧客\n{}\n\n## 直近{}日の会議要約({}件)\n", account, days,
                                                        summaries.size()) + blocks;
  auto answer = ask_model(context, kHealthSystemPrompt, user, 1024);
  if (!answer) return std::unexpected(answer.error());
  auto health = read_record_text(strip_code_fences(answer->text), kAccountHealth);
  if (!health) return std::unexpected(unreadable_reply("parse account_health", health.error(), answer->text));
  (*health)["meetings_analyzed"] = summaries.size();
  return standard_result(std::move(*health), 1.5, std::move(answer->model));
}

constexpr std::array<ActionBody, 1> kCsBodies = {{{"account_health", account_health}}};

class CsPack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("cs", kCsBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_cs_pack() { return std::make_unique<CsPack>(); }

}  // namespace quil::packs
