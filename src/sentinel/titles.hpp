// The titles the Sentinel follows without being told: the portfolio's own
// titles (client data), the six benchmark titles, and the subreddits of the
// titles the bootstrap watches.
#pragma once

#include <array>
#include <string_view>

namespace quil::sentinel {

struct TrackedTitle {
  std::string_view ip_id;          // the title tracker's slug
  std::string_view display_title;  // the Sentinel topic signals are stored under
};

// The benchmark titles; their display titles are the topics of the
// benchmark watches.
inline constexpr std::array<TrackedTitle, 6> kBenchmarkTitles = {{
    {"frieren", "葬送のフリーレン"},
    {"bocchi_the_rock", "ぼっち・ざ・ろっく！"},
    {"chainsaw_man", "チェンソーマン"},
    {"dungeon_meshi", "ダンジョン飯"},
    {"oshi_no_ko", "【推しの子】"},
    {"spy_family", "SPY×FAMILY"},
}};

// The portfolio's titles, then the benchmark titles: the title crawl's list.
inline constexpr std::array<TrackedTitle, 11> kTrackedTitles = {{
    {"hoshizora_atelier", "星空のアトリエ"},
    {"kaze_no_tabibito", "風の旅人"},
    {"neon_samurai_ryu", "ネオン侍リュウ"},
    {"umibe_no_kissaten", "海辺の喫茶店"},
    {"tsukiyo_no_panya", "月夜のパン屋"},
    kBenchmarkTitles[0],
    kBenchmarkTitles[1],
    kBenchmarkTitles[2],
    kBenchmarkTitles[3],
    kBenchmarkTitles[4],
    kBenchmarkTitles[5],
}};

struct SubredditTitle {
  std::string_view title_jp;
  std::string_view subreddit;  // without "r/"
};

// The two tracked client titles, then the six benchmark titles.
inline constexpr std::array<SubredditTitle, 8> kSubredditTitles = {{
    {"星空のアトリエ", "HoshizoraAtelier"},
    {"ネオン侍リュウ", "NeonSamuraiRyu"},
    {"葬送のフリーレン", "Frieren"},
    {"ぼっち・ざ・ろっく！", "BocchiTheRock"},
    {"チェンソーマン", "ChainsawMan"},
    {"ダンジョン飯", "DungeonMeshi"},
    {"【推しの子】", "OshiNoKo"},
    {"SPY×FAMILY", "SpyxFamily"},
}};

}  // namespace quil::sentinel
