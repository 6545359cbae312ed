#include "type_mode/correction_learning.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::type_mode {
namespace {

class CorrectionLearningTest : public ::testing::Test {
 protected:
  std::string dictionary() {
    return quil::testing::scalar(**state_.lock(),
                                 "SELECT group_concat(reading || '→' || term || ' ' || source, ', ') FROM dictionary");
  }
  quil::testing::TempDir dir_;
  db::DbState state_{quil::testing::open_store(dir_.path())};
};

TEST_F(CorrectionLearningTest, ThePairSeenAThirdTimeIsRegisteredOnce) {
  quil::testing::LogCapture logs("quil::type_mode");
  const std::pair<std::string, std::string> pair{"会義", "会議"};
  EXPECT_FALSE(learn_correction_balance(state_, pair));
  EXPECT_FALSE(learn_correction_balance(state_, pair));
  EXPECT_EQ(dictionary(), "<null>") << "counted, not registered";
  EXPECT_TRUE(learn_correction_balance(state_, pair));
  EXPECT_TRUE(logs.has("info type-mode [balance]: auto-registering '会義' → '会議'"));
  EXPECT_TRUE(learn_correction_balance(state_, pair));
  learn_corrections_quality(state_, {pair, pair});
  EXPECT_EQ(dictionary(), "会義→会議 auto-correction") << "one row, however often it is seen";
}

TEST_F(CorrectionLearningTest, SingleCharacterCorrectionsAreNeverLearnt) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(learn_correction_balance(state_, {"義", "議"}));
  learn_corrections_quality(state_, {{"当", "討"}, {"当", "討"}, {"当", "討"}, {"検当", "検"}});
  EXPECT_EQ(dictionary(), "<null>");
  EXPECT_EQ(quil::testing::scalar(**state_.lock(), "SELECT count(*) FROM auto_learn_candidates"), "0");
}

TEST_F(CorrectionLearningTest, NothingIsCountedWhileLearningIsOff) {
  quil::testing::exec(**state_.lock(), "INSERT INTO preferences (key, value) VALUES ('dictionary_learning_level', '0')");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(learn_correction_balance(state_, {"会義", "会議"}));
  learn_corrections_quality(state_, {{"会義", "会議"}, {"会義", "会議"}, {"会義", "会議"}});
  EXPECT_EQ(quil::testing::scalar(**state_.lock(), "SELECT count(*) FROM auto_learn_candidates"), "0");
  EXPECT_EQ(dictionary(), "<null>");
}

TEST_F(CorrectionLearningTest, TheThirdSightingOfAPairIsTheFirstToCount) {
  auto held = state_.lock();
  ASSERT_TRUE(held);
  db::Connection& conn = **held;
  std::vector<bool> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(record_auto_learn_candidate(conn, "くいる", "Quil"));
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true, true}));
  EXPECT_FALSE(record_auto_learn_candidate(conn, "くいる", "クイル"));  // pairs count apart
  quil::testing::exec(conn, "DROP TABLE auto_learn_candidates");
  EXPECT_FALSE(record_auto_learn_candidate(conn, "くいる", "Quil"));
}

}  // namespace
}  // namespace quil::type_mode
