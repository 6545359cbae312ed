#include "type_mode/dictation_history.hpp"

#include <gtest/gtest.h>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::type_mode {
namespace {

class DictationHistoryTest : public ::testing::Test {
 protected:
  void add(const char* text, double seconds, const char* mode = "type") {
    ASSERT_TRUE(save_dictation_to_db(**state_.lock(), text, seconds, mode));
  }
  void add_at(const char* created_at) {
    quil::testing::exec(**state_.lock(), fmt::format("INSERT INTO dictation_history (text, duration_sec, word_count, "
                                                     "created_at) VALUES ('x', 1, 1, '{}')",
                                                     created_at));
  }
  quil::testing::TempDir dir_;
  db::DbState state_{quil::testing::open_store(dir_.path())};
};

TEST(DictationWordCount, CountsAsciiWordsAndEachKanaAndIdeograph) {
  struct Case {
    const char* text;
    int64_t words;
  } cases[] = {{"Hello world", 2}, {"今日はいい天気", 7}, {"Hello 世界", 3}, {"Projectで会議", 3},
               {"", 0},            {"了解、OK。", 2},     {"  a\u3000b  ", 2}, {"ｱｲｳ ＡＢＣ", 0}};
  for (const auto& c : cases) EXPECT_EQ(dictation_word_count(c.text), c.words) << c.text;
}

TEST_F(DictationHistoryTest, SavesListsNewestFirstAndDeletes) {
  add("今日は晴れ", 2.5, "hands_free");
  EXPECT_EQ(quil::testing::scalar(**state_.lock(), "SELECT word_count || ' ' || mode FROM dictation_history"),
            "5 hands_free");
  quil::testing::exec(**state_.lock(),
                      "INSERT INTO dictation_history (text, created_at) VALUES ('old', '2020-01-01 00:00:00'), "
                      "('new', '2030-01-01 00:00:00')");
  auto all = get_dictation_history(std::nullopt, state_).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, "new");
  EXPECT_EQ(all[2].text, "old");
  EXPECT_EQ(to_json(all[0]).dump(),
            R"({"id":3,"text":"new","duration_sec":null,"word_count":null,"mode":"type","created_at":"2030-01-01 00:00:00"})");
  EXPECT_EQ(get_dictation_history(2, state_)->size(), 2u);
  EXPECT_EQ(get_dictation_history(-1, state_)->size(), 3u);

  ASSERT_TRUE(delete_dictation(3, state_));
  ASSERT_TRUE(delete_dictation(99, state_));
  EXPECT_EQ(get_dictation_history(std::nullopt, state_)->size(), 2u);
  ASSERT_TRUE(clear_dictation_history(state_));
  ASSERT_TRUE(clear_dictation_history(state_));
  EXPECT_TRUE(get_dictation_history(std::nullopt, state_)->empty());
}

TEST_F(DictationHistoryTest, AtMostAHundredRowsByDefault) {
  for (int i = 0; i < 101; ++i) quil::testing::exec(**state_.lock(), "INSERT INTO dictation_history (text) VALUES ('x')");
  EXPECT_EQ(get_dictation_history(std::nullopt, state_)->size(), 100u);
}

TEST_F(DictationHistoryTest, StatisticsComeFromOneAggregate) {
  EXPECT_EQ(to_json(get_dictation_stats(state_).value()).dump(),
            R"({"total_words":0,"total_duration_sec":0.0,"total_sessions":0,"avg_wpm":0.0,"sessions_today":0,)"
            R"("sessions_this_week":0,"avg_duration_sec":0.0})");
  quil::testing::exec(**state_.lock(),
                      "INSERT INTO dictation_history (text, duration_sec, word_count) VALUES ('a', 30, 60), ('b', 0, 0)");
  auto s = get_dictation_stats(state_).value();
  EXPECT_EQ(s.avg_wpm, 60.0);
  EXPECT_EQ(s.total_words, 60);
  EXPECT_EQ(s.avg_duration_sec, 15.0);
  EXPECT_EQ(s.total_sessions, 2);
  EXPECT_EQ(s.sessions_today, 2);
  quil::testing::exec(**state_.lock(), "INSERT INTO dictation_history (text, duration_sec) VALUES ('c', 10)");
  EXPECT_EQ(get_dictation_stats(state_)->avg_wpm, 60.0) << "a row without a word count has no rate";
}

TEST_F(DictationHistoryTest, TheWeekStartsOnTheSundayBeforeAtTheSameTimeOfDay) {
  using namespace std::chrono;
  add_at("2026-12-13 09:00:00");  // Sunday
  add_at("2026-12-13 11:00:00");
  add_at("2026-12-16 08:00:00");  // Wednesday
  const auto wednesday = sys_days(2026y / December / 16) + 10h;
  auto s = get_dictation_stats(state_, wednesday).value();
  EXPECT_EQ(s.sessions_this_week, 2);
  EXPECT_EQ(s.sessions_today, 1);
  const auto sunday = sys_days(2026y / December / 20) + 10h;
  add_at("2026-12-20 09:00:00");
  EXPECT_EQ(get_dictation_stats(state_, sunday)->sessions_this_week, 3) << "seven days back from 2026-12-20 10:00";
  add_at("2026-12-13 10:00:00");
  EXPECT_EQ(get_dictation_stats(state_, sunday)->sessions_this_week, 4) << "the start itself counts";
}

TEST_F(DictationHistoryTest, ABrokenLockAnswersItsTextAsTheStoresFailure) {
  try {
    auto held = state_.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  const CommandError broken{ErrorKind::Storage, "poisoned lock: another task failed inside"};
  EXPECT_EQ(get_dictation_history(std::nullopt, state_).error(), broken);
  EXPECT_EQ(get_dictation_stats(state_).error(), broken);
  EXPECT_EQ(delete_dictation(1, state_).error(), broken);
  EXPECT_EQ(clear_dictation_history(state_).error(), broken);
}

}  // namespace
}  // namespace quil::type_mode
