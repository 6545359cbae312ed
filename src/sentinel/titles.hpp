// The titles the Sentinel follows without being told: the portfolio's own
// titles (client data) and the six benchmark titles, whose one definition
// is the benchmark's (verticals::BENCHMARK_IPS); every list here is built
// from it, so the bootstrap, the one-click watches, the title crawl and the
// historical crawl always name the same six titles.
#pragma once

#include <array>
#include <string_view>

#include "verticals/anime/benchmark_titles.hpp"

namespace quil::sentinel {

struct TrackedTitle {
  std::string_view ip_id;          // the title tracker's key
  std::string_view display_title;  // the Sentinel topic signals are stored under
};

// The benchmark titles; their display titles are the topics of the
// benchmark watches, their ids the tracker's keys.
inline constexpr std::array<TrackedTitle, 6> kBenchmarkTitles = [] {
  std::array<TrackedTitle, 6> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = {verticals::BENCHMARK_IPS[i].ip_id, verticals::BENCHMARK_IPS[i].topic};
  }
  return out;
}();

inline constexpr std::array<TrackedTitle, 5> kPortfolioTitles = {{
    {"hoshizora_atelier", "星空のアトリエ"},
    {"kaze_no_tabibito", "風の旅人"},
    {"neon_samurai_ryu", "ネオン侍リュウ"},
    {"umibe_no_kissaten", "海辺の喫茶店"},
    {"tsukiyo_no_panya", "月夜のパン屋"},
}};

// The portfolio's titles, then the benchmark titles: the title crawl's list.
inline constexpr std::array<TrackedTitle, 11> kTrackedTitles = [] {
  std::array<TrackedTitle, 11> out{};
  size_t at = 0;
  for (const TrackedTitle& t : kPortfolioTitles) out[at++] = t;
  for (const TrackedTitle& t : kBenchmarkTitles) out[at++] = t;
  return out;
}();

// The slug the tracker once stored a benchmark title's rows under, when it
// differs from the title's id; the id itself otherwise.
constexpr std::string_view tracker_slug_of(std::string_view ip_id) {
  for (const verticals::BenchmarkIp& ip : verticals::BENCHMARK_IPS) {
    if (ip.ip_id == ip_id && !ip.tracker_slug.empty()) return ip.tracker_slug;
  }
  return ip_id;
}

struct SubredditTitle {
  std::string_view title_jp;
  std::string_view subreddit;  // without "r/"
};

// The two tracked client titles, then the six benchmark titles.
inline constexpr std::array<SubredditTitle, 8> kSubredditTitles = [] {
  std::array<SubredditTitle, 8> out{{{"星空のアトリエ", "HoshizoraAtelier"}, {"ネオン侍リュウ", "NeonSamuraiRyu"}}};
  for (size_t i = 0; i < verticals::BENCHMARK_IPS.size(); ++i) {
    out[2 + i] = {verticals::BENCHMARK_IPS[i].topic, verticals::BENCHMARK_IPS[i].subreddit};
  }
  return out;
}();

}  // namespace quil::sentinel
