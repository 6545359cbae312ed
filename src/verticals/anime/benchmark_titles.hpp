// The six benchmark titles: one list, which the benchmark's stored rows are
// keyed by and which the Sentinel's watches, its subreddit bootstrap and the
// title tracker's daily crawl read too. It sits with the anime vertical so
// that every feature above it can include it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quil::verticals {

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

}  // namespace quil::verticals
