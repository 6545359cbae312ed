// The health score from the fourteen facts: the cases the score was
// specified with, one table, each a change to a title with nothing at all;
// then what the page's record reader refuses.
#include <gtest/gtest.h>

#include <string>

#include "ip_portfolio/health_score.hpp"

namespace quil::ip_portfolio {
namespace {

struct HealthCase {
  const char* name;
  nlohmann::json changes;  // over a title with every count 0 and every flag false
  int recognition, presence, commerce, heat;
  int total;  // -1: null
  const char* urgency;
  const char* weakest;
};

std::ostream& operator<<(std::ostream& out, const HealthCase& c) { return out << c.name; }

nlohmann::json health_base() {
  return {{"mal_members", 0},        {"reddit_subs", 0},      {"has_official_x", false},
          {"has_official_instagram", false}, {"has_official_tiktok", false}, {"has_official_youtube", false},
          {"has_reddit_ama", false}, {"cr_store_skus", 0},    {"funko_pop_count", 0},
          {"has_apparel", false},    {"has_global_ec", false}, {"benchmark_ratio", 0},
          {"threads_last_30d", 0},   {"language_count", 0}};
}

const HealthCase kHealthCases[] = {
    {"nothing at all", {}, 0, 0, 0, 0, 0, "critical", "recognition"},
    {"no catalogue entry", {{"mal_members", nullptr}, {"reddit_subs", 100000}}, 10, 0, 0, 0, -1, "critical", "presence"},
    {"catalogue key left out", {{"reddit_subs", 1000}}, 1, 0, 0, 0, -1, "critical", "presence"},
    {"catalogue 5,000: a half rounds up", {{"mal_members", 5000}}, 1, 0, 0, 0, 1, "critical", "presence"},
    {"catalogue 4,999", {{"mal_members", 4999}}, 0, 0, 0, 0, 0, "critical", "recognition"},
    {"catalogue 100,000", {{"mal_members", 100000}}, 10, 0, 0, 0, 10, "critical", "presence"},
    {"catalogue 140,000", {{"mal_members", 140000}}, 11, 0, 0, 0, 11, "critical", "presence"},
    {"catalogue 499,999", {{"mal_members", 499999}}, 15, 0, 0, 0, 15, "critical", "presence"},
    {"catalogue 500,000", {{"mal_members", 500000}}, 15, 0, 0, 0, 15, "critical", "presence"},
    {"forum 1,000", {{"reddit_subs", 1000}}, 1, 0, 0, 0, 1, "critical", "presence"},
    {"forum 9,999", {{"reddit_subs", 9999}}, 5, 0, 0, 0, 5, "critical", "presence"},
    {"forum 10,000", {{"reddit_subs", 10000}}, 5, 0, 0, 0, 5, "critical", "presence"},
    {"forum 19,000", {{"reddit_subs", 19000}}, 6, 0, 0, 0, 6, "critical", "presence"},
    {"forum 99,999", {{"reddit_subs", 99999}}, 10, 0, 0, 0, 10, "critical", "presence"},
    {"forum 100,000", {{"reddit_subs", 100000}}, 10, 0, 0, 0, 10, "critical", "presence"},
    {"recognition capped at 25", {{"mal_members", 600000}, {"reddit_subs", 200000}}, 25, 0, 0, 0, 25, "critical", "presence"},
    {"one store item", {{"cr_store_skus", 1}}, 0, 0, 2, 0, 2, "critical", "recognition"},
    {"six store items", {{"cr_store_skus", 6}}, 0, 0, 2, 0, 2, "critical", "recognition"},
    {"seven store items", {{"cr_store_skus", 7}}, 0, 0, 3, 0, 3, "critical", "recognition"},
    {"24 store items", {{"cr_store_skus", 24}}, 0, 0, 10, 0, 10, "critical", "recognition"},
    {"commerce capped at 25",
     {{"cr_store_skus", 30}, {"funko_pop_count", 9}, {"has_apparel", true}, {"has_global_ec", true}},
     0, 0, 25, 0, 25, "critical", "recognition"},
    {"ratio 0.35 lies below the half", {{"benchmark_ratio", 0.35}}, 0, 0, 0, 3, 3, "critical", "recognition"},
    {"ratio 0.45 lies below the half", {{"benchmark_ratio", 0.45}}, 0, 0, 0, 4, 4, "critical", "recognition"},
    {"ratio 0.05", {{"benchmark_ratio", 0.05}}, 0, 0, 0, 1, 1, "critical", "recognition"},
    {"ratio 0.96", {{"benchmark_ratio", 0.96}}, 0, 0, 0, 10, 10, "critical", "recognition"},
    {"ratio above 1", {{"benchmark_ratio", 7.5}}, 0, 0, 0, 10, 10, "critical", "recognition"},
    {"negative ratio", {{"benchmark_ratio", -0.4}}, 0, 0, 0, 0, 0, "critical", "recognition"},
    {"two threads", {{"threads_last_30d", 2}}, 0, 0, 0, 0, 0, "critical", "recognition"},
    {"three threads", {{"threads_last_30d", 3}}, 0, 0, 0, 1, 1, "critical", "recognition"},
    {"48 threads", {{"threads_last_30d", 48}}, 0, 0, 0, 10, 10, "critical", "recognition"},
    {"nine languages count five", {{"language_count", 9}}, 0, 0, 0, 5, 5, "critical", "recognition"},
    {"a forum AMA is no official account",
     {{"mal_members", 600000}, {"reddit_subs", 200000}, {"has_reddit_ama", true}, {"cr_store_skus", 30},
      {"has_apparel", true}, {"has_global_ec", true}, {"funko_pop_count", 5}, {"benchmark_ratio", 1}},
     25, 5, 25, 10, 65, "critical", "presence"},
    {"the worked example",
     {{"mal_members", 300000}, {"reddit_subs", 55000}, {"has_official_x", true}, {"has_official_youtube", true},
      {"cr_store_skus", 12}, {"funko_pop_count", 2}, {"has_apparel", true}, {"benchmark_ratio", 0.5},
      {"threads_last_30d", 25}, {"language_count", 3}},
     21, 10, 12, 13, 56, "healthy", "presence"},
    {"below 50 is a warning",
     {{"mal_members", 300000}, {"reddit_subs", 55000}, {"has_official_x", true}, {"cr_store_skus", 12}},
     21, 5, 5, 0, 31, "warning", "heat"},
    {"a tie goes to presence before heat",
     {{"mal_members", 100000}, {"has_official_x", true}, {"cr_store_skus", 25}, {"language_count", 5}},
     10, 5, 10, 5, 30, "warning", "presence"},
};

class HealthScoreTable : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthScoreTable, GivesTheSpecifiedParts) {
  const HealthCase& c = GetParam();
  nlohmann::json inputs = health_base();
  if (std::string(c.name) == "catalogue key left out") inputs.erase("mal_members");
  for (const auto& [key, value] : c.changes.items()) inputs[key] = value;
  auto read = read_health_inputs(inputs.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  const HealthScore score = compute_health(*read);
  EXPECT_EQ(score.recognition, c.recognition);
  EXPECT_EQ(score.presence, c.presence);
  EXPECT_EQ(score.commerce, c.commerce);
  EXPECT_EQ(score.heat, c.heat);
  if (c.total < 0) {
    EXPECT_FALSE(score.total.has_value());
  } else {
    ASSERT_TRUE(score.total.has_value());
    EXPECT_EQ(*score.total, c.total);
  }
  EXPECT_EQ(urgency_name(score.urgency), c.urgency);
  EXPECT_EQ(score.weakest_category, c.weakest);
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthScoreTable, ::testing::ValuesIn(kHealthCases));

TEST(HealthScoreJson, WritesItsKeysInOrderWithANullTotal) {
  auto read = read_health_inputs(R"({"mal_members":null,"reddit_subs":1000,"has_official_x":true,
    "has_official_instagram":false,"has_official_tiktok":false,"has_official_youtube":false,"has_reddit_ama":false,
    "cr_store_skus":0,"funko_pop_count":0,"has_apparel":false,"has_global_ec":false,"benchmark_ratio":0,
    "threads_last_30d":0,"language_count":0,"unknown_key":[1,2]})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(to_json(compute_health(*read)).dump(),
            R"({"total":null,"recognition":1,"presence":5,"commerce":0,"heat":0,"urgency":"critical","weakest_category":"commerce"})");
}

TEST(HealthInputsReader, TakesTheArrayFormOfFourteenValues) {
  auto read = read_health_inputs("[null, 55000, true, false, false, true, false, 12, 2, true, false, 0.5, 25, 3]");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->mal_members.has_value());
  EXPECT_EQ(read->reddit_subs, 55000u);
  EXPECT_FLOAT_EQ(read->benchmark_ratio, 0.5f);
  EXPECT_EQ(read->language_count, 3);
}

TEST(HealthInputsReader, RefusesWhatTheRecordCannotHold) {
  const std::string good = health_base().dump();
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json inputs = health_base();
    inputs[key] = std::move(value);
    return inputs.dump();
  };
  struct Refused {
    std::string text;
    const char* message;
  };
  const Refused refused[] = {
      {with("language_count", 300), "invalid value: integer `300`, expected u8"},
      {with("reddit_subs", -1), "invalid value: integer `-1`, expected u32"},
      {with("reddit_subs", 1.5), "invalid type: floating point `1.5`, expected u32"},
      {with("mal_members", 4294967296), "invalid value: integer `4294967296`, expected u32"},
      {with("has_apparel", 1), "invalid type: integer `1`, expected a boolean"},
      {with("benchmark_ratio", "0.5"), "invalid type: string \"0.5\", expected f32"},
      {R"({"reddit_subs":1})", "missing field `has_official_x`"},
      {"[null, null, true, false, false, true, false, 12, 2, true, false, 0.5, 25, 3]", "invalid type: null, expected u32"},
      {"[0, 1, true, false, false, true, false, 12, 2, true, false, 0.5, 25]", "invalid length 13, expected struct HealthInputs with 14 elements"},
      {"\"healthy\"", "expected struct HealthInputs"},
  };
  for (const Refused& r : refused) {
    auto read = read_health_inputs(r.text);
    ASSERT_FALSE(read.has_value()) << r.text;
    EXPECT_NE(read.error().find(r.message), std::string::npos) << read.error();
  }
  EXPECT_TRUE(read_health_inputs(good).has_value());
}

}  // namespace
}  // namespace quil::ip_portfolio
