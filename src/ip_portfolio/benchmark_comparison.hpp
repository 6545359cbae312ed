// Two reference titles for one title of the portfolio, from a built-in
// table of well-known titles: a similar peer (0.8-1.2 times its catalogue
// members, the closest) and an aspirational one (10-50 times, the closest
// to ten times), side by side with their key figures. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quil::ip_portfolio {

struct BenchmarkPeer {
  std::string id;
  std::string name;
  uint32_t mal_members = 0;
  uint32_t reddit_subs = 0;
  uint8_t official_sns_count = 0;
  uint32_t cr_store_skus = 0;
  float estimated_overseas_revenue_100m_yen = 0;
};

struct BenchmarkComparison {
  BenchmarkPeer target;
  std::optional<BenchmarkPeer> similar;
  std::optional<BenchmarkPeer> aspirational;
};

// A portfolio title with its two aliases (its id and its Japanese title).
struct TargetRow {
  std::string_view id_alias;
  std::string_view name_alias;
  BenchmarkPeer row;
};

// The built-in tables: four portfolio titles, seven well-known peers in
// their fixed order, and the five portfolio ids kept out of the peers.
std::span<const TargetRow> target_table();
std::span<const BenchmarkPeer> peer_table();
std::span<const std::string_view> portfolio_ids();

// The comparison over the built-in tables.
BenchmarkComparison compute_benchmark(std::string_view target_id);
// The same over the given tables. An id that matches no target row gives
// a target of that id and name with zero figures and no peers.
BenchmarkComparison compute_benchmark(std::string_view target_id, std::span<const TargetRow> targets,
                                      std::span<const BenchmarkPeer> peers, std::span<const std::string_view> excluded);

OrderedJson to_json(const BenchmarkComparison& comparison);

}  // namespace quil::ip_portfolio
