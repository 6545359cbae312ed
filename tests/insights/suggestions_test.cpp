#include <gtest/gtest.h>

#include "insight_fixture.hpp"
#include "insights/suggestions.hpp"

namespace quil::insights::test {
namespace {

class PreMeetingSuggestions : public InsightStoreTest {
 protected:
  void add_items(const std::string& id, const std::string& title, const std::string& created_at,
                 std::optional<std::string> items, std::optional<std::string> deleted_at = {}) {
    testing::insert_meeting_row(conn_, {.id = id, .title = title, .deleted_at = deleted_at, .created_at = created_at});
    ASSERT_TRUE(conn_.execute("INSERT INTO notes (id, meeting_id, action_items) VALUES (?1, ?2, ?3)", "n-" + id, id,
                              items));
  }
  SuggestionEngine engine_{dir_.path()};
};

TEST_F(PreMeetingSuggestions, OpenItemsOfEarlierMeetingsOfTheNameAreSummedUnderTheNewest) {
  add_items("old", "週次定例 #1", "2026-11-01 00:00:00",
            R"([{"task":"a"},{"task":"b","done":false},{"task":"c","done":true}])");
  add_items("done", "週次定例 #2", "2026-11-08 00:00:00", R"([{"task":"d","done":true}])");
  add_items("new", "週次定例 #3", "2026-11-15 00:00:00", R"([{"task":"e"},{"task":"f","done":"true"},7])");
  add_items("trashed", "週次定例 #4", "2026-11-20 00:00:00", R"([{"task":"g"}])", "2026-11-21T00:00:00+00:00");
  add_items("other", "採用面接", "2026-11-22 00:00:00", R"([{"task":"h"}])");
  auto made = engine_.pre_meeting_suggestions("週次定例");
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].content, "前回の週次定例 #3から5件の未完了アクションアイテムがあります");
  EXPECT_EQ((*made)[0].meeting_id, "new");
  EXPECT_DOUBLE_EQ((*made)[0].confidence, 0.9);
  EXPECT_EQ(to_json((*made)[0])["suggestion_type"], "PreMeeting");
}

TEST_F(PreMeetingSuggestions, OnlyTheTenNewestMatchingMeetingsCount) {
  for (int i = 0; i < 11; ++i) {
    add_items("m" + std::to_string(i), "定例", fmt::format("2026-11-{:02} 00:00:00", i + 1), R"([{"task":"x"}])");
  }
  auto made = engine_.pre_meeting_suggestions("定例");
  EXPECT_EQ((*made)[0].content, "前回の定例から10件の未完了アクションアイテムがあります");
  EXPECT_TRUE(engine_.pre_meeting_suggestions("該当なし")->empty());
}

TEST_F(PreMeetingSuggestions, SuggestionsAreListedNewestFirstUntilDismissed) {
  add_items("m", "定例", "2026-11-01 00:00:00", R"([{"task":"x"}])");
  auto first = (*engine_.pre_meeting_suggestions("定例"))[0];
  auto second = (*engine_.pre_meeting_suggestions("定例"))[0];
  EXPECT_NE(first.id, second.id);
  auto listed = engine_.get_active_suggestions();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);
  ASSERT_TRUE(engine_.dismiss_suggestion(second.id));
  EXPECT_TRUE(engine_.dismiss_suggestion(second.id));  // already dismissed: still found
  EXPECT_EQ(engine_.get_active_suggestions()->size(), 1u);
  EXPECT_EQ(engine_.dismiss_suggestion("nope").error(), (CommandError{ErrorKind::NotFound, "No suggestion found with id nope"}));
  ASSERT_TRUE(conn_.execute("INSERT INTO suggestions (id, suggestion_type, content) VALUES ('x', 'weird', 'c')"));
  EXPECT_EQ(engine_.get_active_suggestions().error(), "Unknown suggestion type: weird");
}

}  // namespace
}  // namespace quil::insights::test
