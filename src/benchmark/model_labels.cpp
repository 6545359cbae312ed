#include "benchmark/model_labels.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "benchmark/llm_client.hpp"
#include "benchmark/rule_labels.hpp"
#include "benchmark/store.hpp"
#include "util/json.hpp"

namespace quil::benchmark {

const std::string_view kLabelSystemPrompt =
    "あなたはアニメ IP の海外展開データアナリストです。\n"
    "各イベントについて、タイムライン表示用の短縮ラベル (15-25 文字、日本語) を生成してください。\n"
    "\n"
    "【規則】\n"
    "1. 数値・ブランド名・行動を優先して残す\n"
    "2. IP 名・長い括弧内の注釈は省く\n"
    "3. \"S2 放送開始\" / \"CR 全世界配信\" / \"累計 3,200万部\" のような簡潔な形\n"
    "4. 出力は厳密な JSON のみ: {\"summaries\": [{\"id\": 123, \"summary\": \"...\"}]}\n"
    "5. Markdown コードフェンス禁止\n";

namespace {

constexpr uint32_t kLabelMaxTokens = 2048;

// The labels of one reply for the ids of its batch; an element without an
// integer id or a text label, or naming an id the batch did not hold, is
// passed over.
void take_labels(const nlohmann::json& reply, const std::set<int64_t>& batch_ids, std::map<int64_t, std::string>& labels) {
  if (!reply.is_object()) return;
  auto list = reply.find("summaries");
  if (list == reply.end() || !list->is_array()) return;
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    auto summary = element.find("summary");
    if (id == element.end() || summary == element.end() || !summary->is_string()) continue;
    int64_t value = 0;
    if (id->is_number_unsigned()) {
      if (id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
      value = static_cast<int64_t>(id->get<uint64_t>());
    } else if (id->is_number_integer()) {
      value = id->get<int64_t>();
    } else {
      continue;
    }
    if (!batch_ids.contains(value)) continue;
    labels[value] = summary->get<std::string>();
  }
}

}  // namespace

std::expected<size_t, CommandError> generate_event_summaries(const std::string& db_path,
                                                            const std::optional<std::string>& ip_id,
                                                            const security::KeyManager& keys) {
  auto events = list_events(db_path, EventFilter{.ip_id = ip_id});
  if (!events) return std::unexpected(events.error());
  if (events->empty()) return size_t{0};
  auto key = get_anthropic_key(keys);
  if (!key) return std::unexpected(key.error());
  const std::string model = benchmark_model();

  std::map<int64_t, std::string> labels;
  for (size_t start = 0; start < events->size(); start += kLabelBatchSize) {
    const size_t end = std::min(events->size(), start + kLabelBatchSize);
    nlohmann::json items = nlohmann::json::array();  // keys come out in alphabetical order
    std::set<int64_t> batch_ids;
    for (size_t i = start; i < end; ++i) {
      const BenchmarkEvent& e = (*events)[i];
      if (!e.id) continue;
      items.push_back({{"event_type", e.event_type}, {"id", *e.id}, {"title", e.title}});
      batch_ids.insert(*e.id);
    }
    if (items.empty()) continue;
    const std::string user =
        fmt::format("以下の {} 件のイベントについて短縮ラベルを生成してください:\n{}", items.size(), compact_json(items));
    auto reply = call_messages_api(*key, model, kLabelSystemPrompt, user, kLabelMaxTokens, MessageSet::Labels);
    if (!reply) return std::unexpected(reply.error());
    auto parsed = util::parse_json(strip_code_fences(reply->text));
    if (!parsed) return std::unexpected("generate_event_summaries: JSON parse failed: " + parsed.error());
    take_labels(*parsed, batch_ids, labels);
  }
  LabelList list(labels.begin(), labels.end());
  return batch_save_summaries(db_path, list);
}

}  // namespace quil::benchmark
