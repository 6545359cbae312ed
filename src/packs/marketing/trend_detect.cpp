// detect_trends: what the outside market signals of a title show at this
// moment, in a short Markdown insight.
#include <array>

#include <fmt/format.h>

#include "packs/marketing/actions.hpp"
#include "packs/marketing/frame.hpp"
#include "util/log.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kTrendSystemPrompt =
    "あなたは市場トレンドアナリストです。業界データ(外部 API シグナル)を要約し、200-400 字の洞察を Markdown で出力してください。構成: ① 主な発見(3-5点) ② 注目すべきメトリクス ③ 推奨アクション。推測や捏造禁止、与えられたシグナルのみを根拠に書く。";

constexpr std::array<FieldSpec, 2> kTrendParams = {{
    {"topic", FieldKind::Text},
    {"vertical", FieldKind::OptText, Presence::Defaulted},
}};

// The signals are the sources' own text: a prompt carries at most this
// much of them.
constexpr size_t kTrendMaxSignalsChars = 60000;

}  // namespace

PackOutcome detect_trends(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kTrendParams}, "{topic, vertical?}");
  if (!params) return std::unexpected(params.error());
  const std::string& topic = (*params)["topic"].get_ref<const std::string&>();
  const nlohmann::json& requested = (*params)["vertical"];

  nlohmann::json vertical_used = nullptr;
  nlohmann::json sources = nlohmann::json::array();
  size_t signal_count = 0;
  std::string signals_text;
  bool fenced = false;
  std::shared_ptr<const verticals::Vertical> vertical;
  if (requested.is_string()) vertical = context.vertical(requested.get_ref<const std::string&>());
  if (vertical) {
    vertical_used = requested;
    for (std::string& source : vertical->data_sources()) sources.push_back(std::move(source));
    auto signals = vertical->external_signals(topic);
    if (signals) {
      signal_count = signals->size();
      signals_text = signals::signals_json_pretty(*signals);
      fenced = true;
    } else {
      util::logger("quil::packs")
          ->warn("vertical '{}' signals failed: {}", requested.get<std::string>(), signals.error().message());
      signals_text = "(外部シグナル取得失敗)";
    }
  }
  if (signals_text.empty()) signals_text = "(指定された Vertical なし — 業界特化データなし)";

  const PromptFence fence;
  const std::string shown = fenced ? fence.fence("SIGNALS", capped(signals_text, kTrendMaxSignalsChars)) : signals_text;
  const std::string user =
      (fenced ? fence.header() : std::string()) +
      fmt::format("## トピック\n{}\n\n## 外部シグナル({}件)\n{}\n\n上記を元にトレンド洞察を Markdown で出力してください。", topic,
                  signal_count, shown);
  auto answer = ask(context, Tier::Standard, WhenNoProvider::NoLlmProvider, kTrendSystemPrompt, user, 1024);
  if (!answer) return std::unexpected(answer.error());
  nlohmann::json data = {{"topic", topic},
                         {"sources", std::move(sources)},
                         {"markdown", answer->text},
                         {"vertical_used", std::move(vertical_used)},
                         {"signal_count", signal_count}};
  return make_result(std::move(data), 1.5, Tier::Standard, std::move(answer->model));
}

}  // namespace quil::packs::marketing
