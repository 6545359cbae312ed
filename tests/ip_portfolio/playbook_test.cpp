// The built-in playbooks, actions and peers: which entry each input
// selects, what the JSON looks like, and the bands of the peer choice.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "ip_portfolio/benchmark_comparison.hpp"
#include "ip_portfolio/opportunity_manual.hpp"
#include "ip_portfolio/structured_action.hpp"

namespace quil::ip_portfolio {
namespace {

OpportunityResult playbook_of(const std::string& json) {
  auto inputs = read_opportunity_inputs(json);
  EXPECT_TRUE(inputs.has_value()) << inputs.error();
  return compute_opportunity_manual(inputs.value_or(OpportunityInputs{}));
}

TEST(OpportunityManual, TheSizeClassComesFromTheCatalogueMembers) {
  struct Size {
    const char* members;
    const char* pattern;
  };
  const Size sizes[] = {{"0", "small_single_during"},       {"99999", "small_single_during"},
                        {"100000", "medium_single_during"}, {"499999", "medium_single_during"},
                        {"500000", "large_single_during"},  {"null", "unregistered_single_during"}};
  for (const Size& s : sizes) {
    EXPECT_EQ(playbook_of(std::string(R"({"mal_members":)") + s.members + R"(,"rights":"single","timing":"during"})").pattern_id,
              s.pattern);
  }
  EXPECT_EQ(playbook_of(R"({"rights":"single","timing":"during"})").pattern_id, "unregistered_single_during");
}

TEST(OpportunityManual, EachCombinationGetsItsPlaybook) {
  const std::array<const char*, 4> members = {"null", "1000", "200000", "900000"};
  const std::array<const char*, 3> rights = {"single", "committee", "complex"};
  const std::array<const char*, 3> timings = {"pre_broadcast", "during", "post_broadcast"};
  int unregistered = 0, dedicated = 0, fallback = 0;
  for (const char* m : members) {
    for (const char* r : rights) {
      for (const char* t : timings) {
        const OpportunityResult result = playbook_of(fmt::format(R"({{"mal_members":{},"rights":"{}","timing":"{}"}})", m, r, t));
        if (result.loss_estimate_jpy == 30'000'000) {
          ++unregistered;
        } else if (result.loss_estimate_jpy == 50'000'000) {
          ++fallback;
        } else {
          ++dedicated;
        }
      }
    }
  }
  EXPECT_EQ(unregistered, 9);
  EXPECT_EQ(dedicated, 6);
  EXPECT_EQ(fallback, 21);
}

TEST(OpportunityManual, NamedCombinations) {
  const OpportunityResult small = playbook_of(R"({"mal_members":5000,"rights":"complex","timing":"post_broadcast"})");
  EXPECT_EQ(small.pattern_id, "small_complex_post_broadcast");
  EXPECT_EQ(small.schedule.size(), 8u);
  EXPECT_EQ(small.schedule.front().title, "MAL / AniList 情報整備");
  EXPECT_EQ(small.loss_estimate_jpy, 50'000'000);

  const OpportunityResult large = playbook_of(R"({"mal_members":800000,"rights":"committee","timing":"during"})");
  EXPECT_EQ(large.pattern_id, "large_committee_during");
  EXPECT_EQ(large.label, "大規模 × 委員会 × 放送中");
  EXPECT_EQ(large.loss_estimate_jpy, 50'000'000);

  const OpportunityResult none = playbook_of(R"({"mal_members":null,"rights":"complex","timing":"during"})");
  EXPECT_EQ(none.pattern_id, "unregistered_complex_during");
  EXPECT_EQ(none.loss_estimate_jpy, 30'000'000);
  EXPECT_EQ(none.schedule.front().title, "MAL 緊急登録 + 基本情報入力");

  const OpportunityResult committee = playbook_of(R"([200000, {"committee": null}, "pre_broadcast"])");
  EXPECT_EQ(committee.schedule.size(), 12u);
  EXPECT_EQ(committee.schedule.front().week, -12);
  EXPECT_EQ(committee.loss_estimate_jpy, 120'000'000);

  const OpportunityResult single = playbook_of(R"({"mal_members":500000,"rights":"single","timing":"pre_broadcast"})");
  EXPECT_EQ(single.schedule.size(), 12u);
  EXPECT_EQ(single.loss_estimate_jpy, 350'000'000);
  EXPECT_EQ(single.similar_benchmark_ips.size(), 3u);
}

TEST(OpportunityManual, WeeksAreJsonIntegersAndTwoCallsAgree) {
  const std::string inputs = R"({"mal_members":200000,"rights":"committee","timing":"pre_broadcast"})";
  const OrderedJson first = to_json(playbook_of(inputs));
  EXPECT_EQ(first["schedule"][0].dump(),
            R"({"week":-12,"urgency":"red","title":"T-12 多言語 PV 制作承認取得","assignee":"制作P"})");
  EXPECT_EQ(first.dump(), to_json(playbook_of(inputs)).dump());
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pattern_id", "label", "schedule", "alternatives", "loss_estimate_jpy",
                                            "similar_benchmark_ips"}));
}

TEST(OpportunityManual, StringsOfTheEnumerationsMatchExactly) {
  auto read = read_opportunity_inputs(R"({"mal_members":1,"rights":"Committee","timing":"during"})");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("unknown variant `Committee`, expected one of `single`, `committee`, `complex`"),
            std::string::npos)
      << read.error();
  auto missing = read_opportunity_inputs(R"({"mal_members":1,"rights":"single"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `timing`"), std::string::npos) << missing.error();
}

TEST(StructuredActions, EveryAliasOfATitleGivesTheSameAnswer) {
  const std::string by_id = to_json(decompose_actions_static("hoshizora_atelier")).dump();
  EXPECT_EQ(to_json(decompose_actions_static("星空のアトリエ")).dump(), by_id);
  EXPECT_EQ(to_json(decompose_actions_static("Starry Sky Atelier")).dump(), by_id);
  // The fifth title has no id alias: only its two titles reach it.
  const std::string fifth = to_json(decompose_actions_static("月夜のパン屋")).dump();
  EXPECT_EQ(to_json(decompose_actions_static("Moonlit Bakery (manga)")).dump(), fifth);
  EXPECT_NE(fifth, to_json(decompose_actions_static("tsukiyo_no_panya")).dump());
}

TEST(StructuredActions, AnythingElseGetsTheGenericEntry) {
  for (const char* id : {"", "no_such_title", "HOSHIZORA_ATELIER", " hoshizora_atelier", "hoshizora_atelier ",
                         "tsukiyo_no_panya"}) {
    const StructuredActions actions = decompose_actions_static(id);
    ASSERT_EQ(actions.green.size(), 1u) << id;
    ASSERT_EQ(actions.yellow.size(), 1u) << id;
    ASSERT_EQ(actions.red.size(), 1u) << id;
    EXPECT_EQ(actions.green[0].title, "MAL プロフィールを英語化");
    EXPECT_EQ(actions.red[0].templates, (std::vector<std::string>{"稟議書", "競合事例3本"}));
  }
  const OrderedJson json = to_json(decompose_actions_static(""));
  EXPECT_TRUE(json["yellow"][0].contains("roi"));
  EXPECT_TRUE(json["yellow"][0]["roi"].is_null());
}

TEST(StructuredActions, TheTitleEntriesKeepTheirConventions) {
  size_t count = 0;
  for (const char* id : {"hoshizora_atelier", "kaze_no_tabibito", "neon_samurai_ryu", "umibe_no_kissaten", "月夜のパン屋"}) {
    const StructuredActions a = decompose_actions_static(id);
    EXPECT_TRUE(a.green.size() == 1 || a.green.size() == 2) << id;
    EXPECT_EQ(a.yellow.size(), 1u) << id;
    EXPECT_EQ(a.red.size(), 1u) << id;
    count += a.green.size() + a.yellow.size() + a.red.size();
    for (const auto* bucket : {&a.green, &a.yellow, &a.red}) {
      for (const StructuredAction& action : *bucket) {
        ASSERT_TRUE(action.roi.has_value()) << action.title;
        if (action.roi->cost_jpy == 0) {
          EXPECT_EQ(action.roi->roi_multiplier, 999.0f) << action.title;
          EXPECT_GE(action.roi->payback_days, 1) << action.title;
          EXPECT_LE(action.roi->payback_days, 7) << action.title;
          EXPECT_EQ(action.cost, "無料") << action.title;
        } else {
          EXPECT_GE(action.roi->roi_multiplier, 4.0f) << action.title;
          EXPECT_LE(action.roi->roi_multiplier, 300.0f) << action.title;
          EXPECT_GE(action.roi->payback_days, 2) << action.title;
          EXPECT_LE(action.roi->payback_days, 365) << action.title;
        }
      }
    }
    for (const StructuredAction& g : a.green) EXPECT_EQ(g.assignee, "SNS担当");
    EXPECT_EQ(a.red[0].assignee, "ライセンスG");
    EXPECT_EQ(a.red[0].templates.front(), "稟議書");
  }
  EXPECT_EQ(count, 17u);
  EXPECT_EQ(to_json(decompose_actions_static("hoshizora_atelier"))["green"][0]["roi"]["roi_multiplier"].dump(), "999.0");
}

// Peers of a made-up table, so the bands' edges can be placed exactly.
class PeerBands : public ::testing::Test {
 protected:
  static BenchmarkPeer peer(const char* id, uint32_t members) { return {id, id, members, 0, 0, 0, 0}; }
  const std::array<TargetRow, 1> targets_ = {{{"mine", "私の作品", peer("mine", 100'000)}}};
  const std::array<std::string_view, 2> excluded_ = {"mine", "sister"};
};

TEST_F(PeerBands, BothEndsOfEachBandCount) {
  const std::array<BenchmarkPeer, 2> low = {peer("low", 80'000), peer("aspire_high", 5'000'000)};
  const BenchmarkComparison a = compute_benchmark("mine", targets_, low, excluded_);
  ASSERT_TRUE(a.similar && a.aspirational);
  EXPECT_EQ(a.similar->id, "low");
  EXPECT_EQ(a.aspirational->id, "aspire_high");
  const std::array<BenchmarkPeer, 2> high = {peer("high", 120'000), peer("aspire_low", 1'000'000)};
  const BenchmarkComparison b = compute_benchmark("mine", targets_, high, excluded_);
  ASSERT_TRUE(b.similar && b.aspirational);
  EXPECT_EQ(b.similar->id, "high");
  EXPECT_EQ(b.aspirational->id, "aspire_low");
  const std::array<BenchmarkPeer, 2> outside = {peer("just_below", 79'999), peer("just_above", 5'000'001)};
  const BenchmarkComparison c = compute_benchmark("mine", targets_, outside, excluded_);
  EXPECT_FALSE(c.similar);
  EXPECT_FALSE(c.aspirational);
  EXPECT_EQ(c.target.id, "mine");
}

TEST_F(PeerBands, TheEarlierOfTwoEquallyClosePeersStaysAndPortfolioTitlesNeverCount) {
  const std::array<BenchmarkPeer, 4> peers = {peer("sister", 100'000), peer("first", 90'000), peer("second", 110'000),
                                              peer("aspire", 1'200'000)};
  const BenchmarkComparison r = compute_benchmark("私の作品", targets_, peers, excluded_);
  EXPECT_EQ(r.target.id, "mine");
  ASSERT_TRUE(r.similar);
  EXPECT_EQ(r.similar->id, "first");
  ASSERT_TRUE(r.aspirational);
  EXPECT_EQ(r.aspirational->id, "aspire");
}

TEST(PeerComparison, AnIdOfNoTargetIsEchoedWithZerosAndNoPeers) {
  for (const char* id : {"", "tsukiyo_no_panya", "Starry Sky Atelier", "HOSHIZORA_ATELIER"}) {
    const OrderedJson json = to_json(compute_benchmark(id));
    EXPECT_EQ(json["target"]["id"], id);
    EXPECT_EQ(json["target"]["name"], id);
    EXPECT_EQ(json["target"]["mal_members"], 0);
    EXPECT_TRUE(json["similar"].is_null());
    EXPECT_TRUE(json["aspirational"].is_null());
  }
}

TEST(PeerComparison, TheBuiltInTablesGiveTheJapaneseTitleTheIdsAnswer) {
  const OrderedJson by_id = to_json(compute_benchmark("hoshizora_atelier"));
  EXPECT_EQ(to_json(compute_benchmark("星空のアトリエ")).dump(), by_id.dump());
  EXPECT_EQ(by_id["target"]["name"], "星空のアトリエ");
  EXPECT_EQ(by_id["target"]["estimated_overseas_revenue_100m_yen"].dump(), "1.8");
  EXPECT_FALSE(by_id["similar"].is_null());
  EXPECT_FALSE(by_id["aspirational"].is_null());
  EXPECT_EQ(target_table().size(), 4u);
  EXPECT_EQ(peer_table().size(), 7u);
  EXPECT_EQ(portfolio_ids().size(), 5u);
  for (const BenchmarkPeer& p : peer_table()) {
    EXPECT_GE(p.mal_members, 180'000u);
    EXPECT_LE(p.mal_members, 1'800'000u);
  }
}

}  // namespace
}  // namespace quil::ip_portfolio
