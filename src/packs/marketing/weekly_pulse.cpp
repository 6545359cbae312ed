#include "packs/marketing/weekly_pulse.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "packs/marketing/figures.hpp"
#include "packs/marketing/frame.hpp"
#include "sentinel/signal_tallies.hpp"
#include "sentinel/store.hpp"
#include "util/time.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kPulseSystemPrompt =
    "あなたは IP ホルダー向けのアナリスト。\n"
    "与えられた IP 別 pulse データを読み、JSON 1 つだけ返す。コメント不要。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"key_movers_summary\": \"先週比で大きく動いた IP の要約 200-300 字\",\n"
    "\"recommended_focus\": [\"...\"] x 3-5(注目すべき IP/アクション),\n"
    "\"markdown\": \"# 週次パルスレポート YYYY-MM-DD\\n\\n## 全体トレンド...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- markdown は 600-1000 字、Slack/メール送付想定\n"
    "- 数値は与えられた pulse データのみ参照、捏造禁止\n"
    "- spike/drop の anomaly があれば優先的に言及";

constexpr int64_t kPulseDefaultLookbackDays = 7;
// The prompt carries this many titles at most; the report keeps every one.
constexpr size_t kPulseMaxPromptPulses = 200;

constexpr std::array<FieldSpec, 1> kPulseParamFields = {{
    {"lookback_days", FieldKind::I64, Presence::Defaulted, kPulseDefaultLookbackDays},
}};
constexpr RecordSchema kPulseParams{"struct Params", kPulseParamFields};

constexpr std::array<FieldSpec, 3> kPulseReplyFields = {{
    {"key_movers_summary", FieldKind::Text},
    {"recommended_focus", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kPulseReply{"struct LlmOutput", kPulseReplyFields};

struct IpPulse {
  std::string topic;
  std::string vertical;
  uint32_t total = 0;
  uint32_t current = 0;
  uint32_t previous = 0;
  float change_pct = 0;
  std::string anomaly;
  std::vector<std::pair<std::string, uint32_t>> top_kinds;
};

// The prompt's form: keys in declared order, the change as its 32-bit text.
std::string pulse_prompt_json(const std::vector<IpPulse>& pulses) {
  std::string out = "[";
  const size_t count = std::min(pulses.size(), kPulseMaxPromptPulses);
  for (size_t i = 0; i < count; ++i) {
    const IpPulse& p = pulses[i];
    if (i > 0) out += ',';
    OrderedJson kinds = OrderedJson::array();
    for (const auto& [kind, n] : p.top_kinds) kinds.push_back(OrderedJson::array({kind, n}));
    out += fmt::format(
        "{{\"topic\":{},\"vertical\":{},\"signal_count_total\":{},\"signal_count_this_week\":{},"
        "\"signal_count_prev_week\":{},\"change_pct\":{},\"anomaly\":{},\"top_signal_kinds\":{}}}",
        compact_json(OrderedJson(p.topic)), compact_json(OrderedJson(p.vertical)), p.total, p.current, p.previous,
        float_text(p.change_pct), compact_json(OrderedJson(p.anomaly)), compact_json(kinds));
  }
  return out + "]";
}

nlohmann::json pulse_data(const IpPulse& p) {
  nlohmann::json kinds = nlohmann::json::array();
  for (const auto& [kind, n] : p.top_kinds) kinds.push_back(nlohmann::json::array({kind, n}));
  return {{"topic", p.topic},
          {"vertical", p.vertical},
          {"signal_count_total", p.total},
          {"signal_count_this_week", p.current},
          {"signal_count_prev_week", p.previous},
          {"change_pct", shortest_double(p.change_pct)},
          {"anomaly", p.anomaly},
          {"top_signal_kinds", std::move(kinds)}};
}

}  // namespace

int64_t pulse_lookback_days(const nlohmann::json& params) {
  auto record = read_record_text(compact_json(params), kPulseParams);
  if (!record) return kPulseDefaultLookbackDays;
  return (*record)["lookback_days"].get<int64_t>();
}

float pulse_change_pct(uint32_t current, uint32_t previous) {
  const float t = static_cast<float>(current);
  const float p = static_cast<float>(previous);
  if (previous >= 1) return (t - p) / p * 100.0f;
  return current >= 1 ? 100.0f : 0.0f;
}

std::string_view pulse_anomaly(float change_pct) {
  if (change_pct > 50.0f) return "spike";
  if (change_pct < -50.0f) return "drop";
  return "stable";
}

PackOutcome weekly_pulse_report(const PackContext& context, const nlohmann::json& params) {
  const int64_t days = pulse_lookback_days(params);
  const std::string db_path = context.db_path.string();
  auto watches = sentinel::list_watches(db_path, context.user_id);
  if (!watches) return std::unexpected(PackError::storage("list_watches: " + watches.error().message()));
  if (watches->empty()) {
    return std::unexpected(PackError::invalid_params("登録されている watch がゼロ。先に sentinel_add_watch で登録"));
  }
  if (auto fits = check_lookback(days); !fits) return std::unexpected(fits.error());

  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto span = std::chrono::days(days);
  const std::string window_start = util::to_rfc3339(now - span);
  const std::string previous_start = util::to_rfc3339(now - 2 * span);

  std::vector<IpPulse> pulses;
  for (const sentinel::Watch& watch : *watches) {
    if (!watch.enabled) continue;
    auto conn = open_db(context);
    if (!conn) return std::unexpected(conn.error());
    auto tally = sentinel::watch_window_tally(*conn, context.user_id, watch.topic, watch.vertical, window_start,
                                              previous_start);
    if (!tally) return std::unexpected(PackError::storage(tally.error().text));
    IpPulse pulse{watch.topic,
                  watch.vertical,
                  static_cast<uint32_t>(tally->total),
                  static_cast<uint32_t>(tally->current),
                  static_cast<uint32_t>(tally->previous),
                  0,
                  {},
                  std::move(tally->top_kinds)};
    pulse.change_pct = pulse_change_pct(pulse.current, pulse.previous);
    pulse.anomaly = std::string(pulse_anomaly(pulse.change_pct));
    pulses.push_back(std::move(pulse));
  }

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  const std::string user = fmt::format("period_days: {}\nip_pulses: {}", days, pulse_prompt_json(pulses));
  auto reply = generate(*provider, kPulseSystemPrompt, user, 2500);
  if (!reply) return std::unexpected(reply.error());
  auto out = read_reply(*reply, kPulseReply);
  if (!out) return std::unexpected(out.error());

  nlohmann::json entries = nlohmann::json::array();
  for (const IpPulse& p : pulses) entries.push_back(pulse_data(p));
  nlohmann::json data = {{"generated_at", util::to_rfc3339(now)},
                         {"period_days", days},
                         {"watch_count", static_cast<uint32_t>(pulses.size())},
                         {"ip_pulses", std::move(entries)},
                         {"key_movers_summary", (*out)["key_movers_summary"]},
                         {"recommended_focus", (*out)["recommended_focus"]},
                         {"markdown", (*out)["markdown"]}};
  return make_result(std::move(data), 30.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
