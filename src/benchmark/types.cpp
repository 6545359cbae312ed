#include "benchmark/types.hpp"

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
  OrderedJson out = OrderedJson::object();
  out["id"] = or_null(e.id);
  out["event_date"] = e.event_date;
  out["ip_id"] = e.ip_id;
  out["event_type"] = e.event_type;
  out["layer"] = layer_text(e.layer);
  out["title"] = e.title;
  out["description"] = e.description;
  out["country"] = e.country;
  out["language"] = e.language;
  out["source_url"] = e.source_url;
  out["is_official"] = e.is_official;
  out["metric_type"] = or_null(e.metric_type);
  out["metric_value"] = or_null(e.metric_value);
  out["metric_change"] = or_null(e.metric_change);
  out["related_action_id"] = e.related_action_id;
  if (e.summary_short) out["summary_short"] = *e.summary_short;
  if (e.validation_status) out["validation_status"] = *e.validation_status;
  if (e.validation_note) out["validation_note"] = *e.validation_note;
  if (e.validated_at) out["validated_at"] = *e.validated_at;
  return out;
}

OrderedJson to_json(const ImportReport& report) {
  OrderedJson out = OrderedJson::object();
  out["total"] = report.total;
  out["inserted"] = report.inserted;
  out["skipped"] = report.skipped;
  out["errors"] = report.errors;
  return out;
}

}  // namespace quil::benchmark
