#include "benchmark/types.hpp"

#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {

std::string benchmark_ids_debug() {
  std::string out = "[";
  for (size_t i = 0; i < BENCHMARK_IP_IDS.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::quote_for_display(BENCHMARK_IP_IDS[i]);
  }
  return out + "]";
}

std::string_view layer_text(EventLayer layer) {
  switch (layer) {
    case EventLayer::Action: return "action";
    case EventLayer::Reaction: return "reaction";
    case EventLayer::Metric: return "metric";
  }
  return "action";
}

std::optional<EventLayer> parse_layer(std::string_view text) {
  if (text == "action") return EventLayer::Action;
  if (text == "reaction") return EventLayer::Reaction;
  if (text == "metric") return EventLayer::Metric;
  return std::nullopt;
}

OrderedJson to_json(const BenchmarkEvent& e) {
  OrderedJson out = QUIL_JSON_FIELDS(e, id, event_date, ip_id, event_type);
  out["layer"] = layer_text(e.layer);
  QUIL_JSON_ADD_FIELDS(out, e, title, description, country, language, source_url, is_official, metric_type,
                       metric_value, metric_change, related_action_id);
  QUIL_JSON_ADD_PRESENT(out, e, summary_short, validation_status, validation_note, validated_at);
  return out;
}

OrderedJson to_json(const ImportReport& report) {
  return QUIL_JSON_FIELDS(report, total, inserted, skipped, errors);
}

}  // namespace quil::benchmark
