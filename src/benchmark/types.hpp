// The benchmark's records: one dated event of the timeline (an action done
// for a benchmark title, the public's reaction, or a figure measured
// afterwards), the six benchmark titles, and the report of a CSV import.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "verticals/anime/benchmark_titles.hpp"

namespace quil::benchmark {

// The six benchmark titles (verticals/anime/benchmark_titles.hpp, where the
// Sentinel and the title tracker read them too).
using verticals::BENCHMARK_IP_IDS;
using verticals::BENCHMARK_IPS;
using verticals::BenchmarkIp;

// The ids as the error texts print them: ["a", "b", ...].
std::string benchmark_ids_debug();

enum class EventLayer { Action, Reaction, Metric };

// "action", "reaction", "metric".
std::string_view layer_text(EventLayer layer);
// Exactly one of the three words (case-sensitive), else nothing.
std::optional<EventLayer> parse_layer(std::string_view text);

struct BenchmarkEvent {
  std::optional<int64_t> id;  // absent until stored
  std::string event_date;     // as imported; compared as text
  std::string ip_id;
  std::string event_type;
  EventLayer layer = EventLayer::Action;
  std::string title;
  std::string description;
  std::string country;
  std::string language;
  std::string source_url;
  bool is_official = false;
  std::optional<std::string> metric_type;
  std::optional<double> metric_value;
  std::optional<std::string> metric_change;
  std::string related_action_id;  // the code an action shares with what follows it
  std::optional<std::string> summary_short;
  std::optional<std::string> validation_status;
  std::optional<std::string> validation_note;
  std::optional<std::string> validated_at;
};

// Keys in declaration order; an absent id or metric field is null, an
// absent label or review field is left out.
OrderedJson to_json(const BenchmarkEvent& event);

// What one import did: records read after the header, events added,
// events already stored (same content hash), and one line per rejected
// record in file order. total = inserted + skipped + errors.size().
struct ImportReport {
  uint32_t total = 0;
  uint32_t inserted = 0;
  uint32_t skipped = 0;
  std::vector<std::string> errors;
};

OrderedJson to_json(const ImportReport& report);

}  // namespace quil::benchmark
