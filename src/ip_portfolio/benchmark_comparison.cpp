#include "ip_portfolio/benchmark_comparison.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ip_portfolio/json_fields.hpp"
#include "util/json_fields.hpp"

namespace quil::ip_portfolio {
namespace {

const std::array<TargetRow, 4> kTargets = {{
    {"hoshizora_atelier", "星空のアトリエ", {"hoshizora_atelier", "星空のアトリエ", 155'000, 21'000, 2, 12, 1.8f}},
    {"kaze_no_tabibito", "風の旅人", {"kaze_no_tabibito", "風の旅人", 24'000, 3'200, 1, 0, 0.4f}},
    {"neon_samurai_ryu", "ネオン侍リュウ", {"neon_samurai_ryu", "ネオン侍リュウ", 61'000, 8'800, 2, 4, 1.1f}},
    {"umibe_no_kissaten", "海辺の喫茶店", {"umibe_no_kissaten", "海辺の喫茶店", 4'500, 600, 1, 0, 0.1f}},
}};

const std::array<BenchmarkPeer, 7> kPeers = {{
    {"bocchi_the_rock", "Bocchi the Rock!", 480'000, 62'000, 3, 45, 6.5f},
    {"spy_family", "Spy x Family", 1'400'000, 180'000, 4, 150, 85.0f},
    {"frieren", "Frieren: Beyond Journey's End", 1'100'000, 140'000, 3, 90, 40.0f},
    {"oshi_no_ko", "Oshi no Ko", 950'000, 120'000, 4, 60, 35.0f},
    {"chainsaw_man", "Chainsaw Man", 1'800'000, 250'000, 4, 200, 150.0f},
    {"dungeon_meshi", "Delicious in Dungeon", 620'000, 75'000, 3, 30, 12.0f},
    {"skip_and_loafer", "Skip and Loafer", 180'000, 25'000, 2, 0, 0.8f},
}};

const std::array<std::string_view, 5> kPortfolioIds = {"hoshizora_atelier", "kaze_no_tabibito", "neon_samurai_ryu",
                                                       "umibe_no_kissaten", "tsukiyo_no_panya"};

// The peer within [lo, hi] whose members lie closest to reference; an
// earlier peer keeps its place on a tie.
std::optional<BenchmarkPeer> closest_within(const std::vector<const BenchmarkPeer*>& peers, double lo, double hi,
                                            double reference) {
  const BenchmarkPeer* best = nullptr;
  double best_distance = 0;
  for (const BenchmarkPeer* peer : peers) {
    const double members = static_cast<double>(peer->mal_members);
    if (members < lo || members > hi) continue;
    const double distance = std::fabs(members - reference);
    if (best == nullptr || distance < best_distance) {
      best = peer;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace

std::span<const TargetRow> target_table() { return kTargets; }
std::span<const BenchmarkPeer> peer_table() { return kPeers; }
std::span<const std::string_view> portfolio_ids() { return kPortfolioIds; }

BenchmarkComparison compute_benchmark(std::string_view target_id) {
  return compute_benchmark(target_id, target_table(), peer_table(), portfolio_ids());
}

BenchmarkComparison compute_benchmark(std::string_view target_id, std::span<const TargetRow> targets,
                                      std::span<const BenchmarkPeer> peers, std::span<const std::string_view> excluded) {
  const TargetRow* found = nullptr;
  for (const TargetRow& row : targets) {
    if (row.id_alias == target_id || row.name_alias == target_id) {
      found = &row;
      break;
    }
  }
  BenchmarkComparison out;
  if (found == nullptr) {
    out.target.id = std::string(target_id);
    out.target.name = std::string(target_id);
    return out;
  }
  out.target = found->row;
  std::vector<const BenchmarkPeer*> candidates;
  for (const BenchmarkPeer& peer : peers) {
    if (std::find(excluded.begin(), excluded.end(), peer.id) == excluded.end()) candidates.push_back(&peer);
  }
  const double m = static_cast<double>(out.target.mal_members);
  out.similar = closest_within(candidates, 0.8 * m, 1.2 * m, m);
  out.aspirational = closest_within(candidates, 10.0 * m, 50.0 * m, 10.0 * m);
  return out;
}

OrderedJson to_json(const BenchmarkComparison& comparison) {
  auto peer = [](const BenchmarkPeer& p) {
    OrderedJson out = QUIL_JSON_FIELDS(p, id, name, mal_members, reddit_subs, official_sns_count, cr_store_skus);
    out["estimated_overseas_revenue_100m_yen"] = f32_for_json(p.estimated_overseas_revenue_100m_yen);
    return out;
  };
  OrderedJson out = OrderedJson::object();
  out["target"] = peer(comparison.target);
  out["similar"] = comparison.similar ? peer(*comparison.similar) : OrderedJson(nullptr);
  out["aspirational"] = comparison.aspirational ? peer(*comparison.aspirational) : OrderedJson(nullptr);
  return out;
}

}  // namespace quil::ip_portfolio
