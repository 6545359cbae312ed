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

namespace quil::benchmark {

// The six benchmark titles, in ascending order: the only ids an import
// accepts and the default targets of everything that reads the timeline.
inline constexpr std::array<std::string_view, 6> BENCHMARK_IP_IDS = {
    "bocchi_the_rock_s1", "chainsaw_man_s1", "frieren_s1", "jujutsu_kaisen_s2", "oshi_no_ko_s1", "spy_family_s1"};

// One benchmark title: its id (one of BENCHMARK_IP_IDS, the key of every
// stored benchmark row), its Sentinel topic (the Japanese title signals are
// stored under, also the first search alias), its community on Reddit
// (without "r/"), and the slug the title tracker stored its rows under
// before the tracker used these ids (empty when it had none).
struct BenchmarkIp {
  std::string_view ip_id;
  std::string_view topic;
  std::string_view subreddit;
  std::string_view tracker_slug;
};

// The benchmark titles in the order a historical run walks them: the one
// list the historical crawl, the one-click watches, the subreddit bootstrap
// and the title crawl all read.
inline constexpr std::array<BenchmarkIp, 6> BENCHMARK_IPS = {{
    {"bocchi_the_rock_s1", "ぼっち・ざ・ろっく！", "BocchiTheRock", "bocchi_the_rock"},
    {"chainsaw_man_s1", "チェンソーマン", "ChainsawMan", "chainsaw_man"},
    {"frieren_s1", "葬送のフリーレン", "Frieren", "frieren"},
    {"jujutsu_kaisen_s2", "呪術廻戦", "JuJutsuKaisen", ""},
    {"oshi_no_ko_s1", "【推しの子】", "OshiNoKo", "oshi_no_ko"},
    {"spy_family_s1", "SPY×FAMILY", "SpyxFamily", "spy_family"},
}};
static_assert([] {
  for (size_t i = 0; i < BENCHMARK_IPS.size(); ++i) {
    if (BENCHMARK_IPS[i].ip_id != BENCHMARK_IP_IDS[i]) return false;
  }
  return true;
}());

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
