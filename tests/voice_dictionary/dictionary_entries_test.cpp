#include "voice_dictionary/dictionary_entries.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::voice_dictionary {
namespace {

using Pairs = std::vector<SuggestionPair>;

class DictionaryEntriesTest : public ::testing::Test {
 protected:
  std::vector<std::string> rows() {
    return quil::testing::column(**state_.lock(),
                                 "SELECT reading || '→' || term || ' ' || source FROM dictionary ORDER BY id");
  }
  void poison() {
    try {
      auto held = state_.lock();
      throw std::runtime_error("fail while holding");
    } catch (const std::runtime_error&) {
    }
  }
  quil::testing::TempDir dir_;
  db::DbState state_{quil::testing::open_store(dir_.path())};
};

TEST_F(DictionaryEntriesTest, AddListAndDeleteEntries) {
  quil::testing::LogCapture logs("quil::voice_dictionary");
  ASSERT_TRUE(add_dictionary_entry(state_, "くいる", "Quil"));
  ASSERT_TRUE(add_dictionary_entry(state_, "けい", "K"));
  ASSERT_TRUE(add_dictionary_entry(state_, "けい", "Kei"));
  ASSERT_TRUE(add_dictionary_entry(state_, "けい", "Kei")) << "a repeated pair is accepted";
  ASSERT_TRUE(add_dictionary_entry(state_, "", "empty"));
  EXPECT_TRUE(logs.has("info dictionary auto-suggest: added 'くいる' → 'Quil'"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"くいる→Quil auto-suggest", "けい→K auto-suggest",
                                              "けい→Kei auto-suggest", "→empty auto-suggest"}))
      << "one row per (reading, term) pair";
  EXPECT_EQ(list_dictionary_entries(state_).value(),
            (std::vector<DictionaryEntry>{{"くいる", "Quil", "auto-suggest"},
                                          {"けい", "K", "auto-suggest"},
                                          {"けい", "Kei", "auto-suggest"}}));

  ASSERT_TRUE(delete_dictionary_entry(state_, "けい"));
  ASSERT_TRUE(delete_dictionary_entry(state_, "ない")) << "nothing to delete is fine";
  EXPECT_TRUE(logs.has("info dictionary: deleted entry with reading 'けい'"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"くいる→Quil auto-suggest", "→empty auto-suggest"}));
}

TEST_F(DictionaryEntriesTest, ARowThatCannotBeReadFailsTheWholeListing) {
  quil::testing::exec(**state_.lock(), "INSERT INTO dictionary (reading, term, source) VALUES ('a', 'A', NULL)");
  const CommandError failed = list_dictionary_entries(state_).error();
  EXPECT_TRUE(failed.text().starts_with("Row read failed: ")) << failed;
  EXPECT_EQ(failed.kind, ErrorKind::Storage);
}

TEST_F(DictionaryEntriesTest, AStoreAnotherConnectionHoldsIsAConflictAndChangesNothing) {
  ASSERT_TRUE(add_dictionary_entry(state_, "けい", "K"));
  // Another copy of the program holds the store's write lock; the shared
  // connection gives up at once instead of after its busy timeout.
  auto other = db::Connection::open((dir_.path() / db::kDbFileName).string());
  ASSERT_TRUE(other) << other.error().message();
  quil::testing::exec(*other, "BEGIN IMMEDIATE");
  quil::testing::exec(**state_.lock(), "PRAGMA busy_timeout = 0");
  const CommandError added = add_dictionary_entry(state_, "くいる", "Quil").error();
  EXPECT_TRUE(added.text().starts_with("Insert failed: ")) << added;
  EXPECT_EQ(added.kind, ErrorKind::Conflict) << added;
  const CommandError deleted = delete_dictionary_entry(state_, "けい").error();
  EXPECT_TRUE(deleted.text().starts_with("Delete failed: ")) << deleted;
  EXPECT_EQ(deleted.kind, ErrorKind::Conflict) << deleted;
  quil::testing::exec(*other, "ROLLBACK");
  EXPECT_EQ(rows(), (std::vector<std::string>{"けい→K auto-suggest"}));
}

TEST_F(DictionaryEntriesTest, CalendarNamesAreTrimmedLowerCasedAndCountedOnce) {
  quil::testing::LogCapture logs("quil::voice_dictionary");
  EXPECT_EQ(add_calendar_names_to_dictionary(state_, {"  Tanaka", "", " \u3000", "Émile Zola", "Tanaka"}).value(), 2u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"tanaka→Tanaka calendar", "émile zola→Émile Zola calendar"}));
  EXPECT_TRUE(logs.has("info Level 3: added 2 calendar names to dictionary"));
  EXPECT_EQ(add_calendar_names_to_dictionary(state_, {"Tanaka"}).value(), 0u);
}

TEST_F(DictionaryEntriesTest, ABrokenLockChangesNothing) {
  poison();
  const CommandError broken{ErrorKind::Storage, "DB lock: poisoned lock: another task failed inside"};
  EXPECT_EQ(add_dictionary_entry(state_, "a", "b").error(), broken);
  EXPECT_EQ(delete_dictionary_entry(state_, "a").error(), broken);
  EXPECT_EQ(list_dictionary_entries(state_).error(), broken);
  EXPECT_EQ(add_calendar_names_to_dictionary(state_, {"A"}).error(), broken);
}

TEST(DictionarySuggestions, OnlySingleCharacterSubstitutionsOutsideAsciiAreSuggested) {
  struct Case {
    const char* local;
    const char* polished;
    Pairs suggested;
  } cases[] = {
      {"今日は会義です", "今日は会議です", {{"義", "議"}}},
      {"会議会議です", "会議です", {}},  // local surplus, found at k = 2
      {"会議です", "定例会議です", {}},  // polished surplus
      {"teh", "the", {}},                // one byte a side
      {"了解、です", "了解。です", {}},  // punctuation only
      {"", "何か", {}},
      {"何か", "", {}},
      {"I recieve it", "I receive it", {}},
      {"会義と検当", "会議と検討", {{"義", "議"}, {"当", "討"}}},
      // A longer difference is never one pair: each character is its own step.
      {"今日はくらうどに保存", "今日はクラウドに保存", {{"く", "ク"}, {"ら", "ラ"}, {"う", "ウ"}, {"ど", "ド"}}},
      {"ｱｲ", "アイ", {{"ｱ", "ア"}, {"ｲ", "イ"}}},
      {"会義会義", "会議会議", {{"義", "議"}, {"義", "議"}}},  // duplicates stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_dictionary_suggestions(c.local, c.polished), c.suggested) << c.local << " / " << c.polished;
  }
}

TEST(DictionarySuggestions, OnlyCorrectionsOfTwoOrMoreCharactersAreLearnable) {
  EXPECT_FALSE(learnable_correction("義", "議"));
  EXPECT_FALSE(learnable_correction("会義", "会"));
  EXPECT_FALSE(learnable_correction("会議", "会議"));
  EXPECT_TRUE(learnable_correction("会義", "会議"));
}

}  // namespace
}  // namespace quil::voice_dictionary
