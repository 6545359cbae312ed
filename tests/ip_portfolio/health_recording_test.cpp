// What the health command keeps of a score: the title's key figures in the
// history on a real store file, only when both ids are given, and the
// score answered even when the store cannot take them.
#include <gtest/gtest.h>

#include <filesystem>

#include "ip_portfolio/commands.hpp"
#include "ip_portfolio/metric_history.hpp"
#include "support/temp_dir.hpp"

namespace quil::ip_portfolio {
namespace {

HealthInputs title_with(std::optional<uint32_t> mal_members) {
  HealthInputs in;
  in.mal_members = mal_members;
  in.reddit_subs = 19'000;
  in.has_official_x = true;
  in.benchmark_ratio = 0.5f;
  return in;
}

std::vector<std::pair<std::string, double>> recorded(const std::string& db_path) {
  auto diffs = compute_diff(db_path, "u1", "ip1", 7);
  EXPECT_TRUE(diffs.has_value()) << diffs.error();
  std::vector<std::pair<std::string, double>> out;
  for (const MetricDiff& d : diffs.value_or(std::vector<MetricDiff>{})) out.emplace_back(d.metric_name, d.current_value);
  return out;
}

class HealthRecording : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "quil.db").string(); }
  quil::testing::TempDir dir_;
};

TEST_F(HealthRecording, WithBothIdsTheTotalTheCatalogueAndTheForumAreRecorded) {
  const HealthScore score = cmd::compute_ip_health(db_path(), "u1", "ip1", title_with(140'000));
  ASSERT_TRUE(score.total.has_value());
  EXPECT_EQ(recorded(db_path()), (std::vector<std::pair<std::string, double>>{
                                     {"health_score", *score.total}, {"mal_members", 140'000}, {"reddit_subs", 19'000}}));
}

TEST_F(HealthRecording, WithoutACatalogueEntryOnlyTheForumIsRecorded) {
  const HealthScore score = cmd::compute_ip_health(db_path(), "u1", "ip1", title_with(std::nullopt));
  EXPECT_FALSE(score.total.has_value());
  EXPECT_EQ(recorded(db_path()), (std::vector<std::pair<std::string, double>>{{"reddit_subs", 19'000}}));
}

TEST_F(HealthRecording, AMissingIdRecordsNothing) {
  (void)cmd::compute_ip_health(db_path(), std::nullopt, "ip1", title_with(140'000));
  (void)cmd::compute_ip_health(db_path(), "u1", std::nullopt, title_with(140'000));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(HealthRecording, AStoreThatCannotBeOpenedStillGetsTheScore) {
  // A folder where the store file should be: every recording fails.
  std::filesystem::create_directories(db_path());
  const HealthScore score = cmd::compute_ip_health(db_path(), "u1", "ip1", title_with(140'000));
  EXPECT_EQ(to_json(score), to_json(compute_health(title_with(140'000))));
}

}  // namespace
}  // namespace quil::ip_portfolio
