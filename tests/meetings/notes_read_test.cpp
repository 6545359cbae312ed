// The notes read model: whatever a notes row holds, read as FrontendNotes.
#include <gtest/gtest.h>

#include "meetings/notes_store.hpp"
#include "notes_fixture.hpp"

namespace quil::meetings {
namespace {

using quil::testing::exec;
using quil::testing::TempDir;

class NotesRead : public ::testing::Test {
 protected:
  // Stores a notes row for m1 with the given column texts (nullopt: NULL).
  void put(std::string_view column, const std::optional<std::string>& text) {
    exec(conn_, "INSERT OR IGNORE INTO notes (id, meeting_id) VALUES ('n1', 'm1')");
    auto stmt = conn_.prepare(fmt::format("UPDATE notes SET {} = ?1 WHERE meeting_id = 'm1'", column));
    ASSERT_TRUE(stmt);
    stmt->bind(1, text);
    ASSERT_TRUE(stmt->run());
  }
  FrontendNotes read() {
    auto notes = get_meeting_notes(conn_, "m1");
    EXPECT_TRUE(notes) << notes.error().message();
    EXPECT_TRUE(notes && *notes);
    return notes && *notes ? **notes : FrontendNotes{};
  }
  TempDir dir_;
  db::Connection conn_ = open_notes_store(dir_);
};

TEST_F(NotesRead, SummarySplitsIntoParagraphsOrLines) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> expected;
  } cases[] = {
      {"一段落目の1行目\n一段落目の2行目\n\n二段落目\n\n", {"一段落目の1行目\n一段落目の2行目", "二段落目"}},
      {"一行目\r\n   \r\n二行目\r\n", {"一行目", "二行目"}},
      {std::nullopt, {}},
      {"", {}},
      {"a\n\n\nb", {"a", "b"}},
      {"\xE3\x80\x80全角で囲む\xE3\x80\x80\n\n  ", {"全角で囲む"}},
      {"- 箇条書き\n- 二つ目", {"- 箇条書き", "- 二つ目"}},
  };
  for (const auto& c : cases) {
    put("summary", c.text);
    EXPECT_EQ(read().summary, c.expected) << c.text.value_or("<null>");
  }
}

TEST_F(NotesRead, DecisionsTakeEachContentOrNothing) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> contents;
  } cases[] = {
      {R"([{"content":"予算承認","owner":"佐藤","context":null},{"content":" 余白 "}])", {"予算承認", " 余白 "}},
      {R"([{"content":"編集後"}])", {"編集後"}},
      {R"(["文字列だけ"])", {}},
      {R"([{"content":"a"},{"owner":"b"}])", {}},
      {R"([{"content":"a","content":"b"}])", {}},
      {R"([{"content":1}])", {}},
      {R"({"content":"a"})", {}},
      {"not json", {}},
      {std::nullopt, {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    put("decisions", c.text);
    EXPECT_EQ(read().decisions, c.contents) << c.text.value_or("<null>");
  }
}

TEST_F(NotesRead, ActionItemsReadBothStoredShapes) {
  put("action_items", R"([
    {"owner":"田中","task":"送付","deadline":"2025-03-07","priority":"high","status":"completed","description":null,"subtasks":[]},
    {"assignee":"佐藤","task":"確認","due":"来週","status":" Done "},
    {"task":"明示","status":"done","done":false},
    {"task":"完了報告","status":"完了"},
    {"task":"未完","status":"open"},
    {"due":null,"owner":null,"task":"編集で追加"}
  ])");
  EXPECT_EQ(read().action_items, (std::vector<FrontendActionItem>{
                                     {"田中", "送付", "2025-03-07", true},
                                     {"佐藤", "確認", "来週", true},
                                     {std::nullopt, "明示", std::nullopt, false},
                                     {std::nullopt, "完了報告", std::nullopt, true},
                                     {std::nullopt, "未完", std::nullopt, false},
                                     {std::nullopt, "編集で追加", std::nullopt, false},
                                 }));
}

TEST_F(NotesRead, OneUnreadableActionItemEmptiesOnlyThatList) {
  put("decisions", R"([{"content":"決定"}])");
  put("suggestions", R"(["提案"])");
  for (std::string_view items : {R"([{"task":"a"},{"owner":"no task"}])", R"([{"task":"a","owner":"x","assignee":"y"}])",
                                 R"([{"task":"a","deadline":"d","due":"e"}])", R"([{"task":"a","done":"yes"}])",
                                 R"([{"task":"a","status":1}])", R"([{"task":null}])"}) {
    put("action_items", std::string(items));
    FrontendNotes notes = read();
    EXPECT_TRUE(notes.action_items.empty()) << items;
    EXPECT_EQ(notes.decisions, std::vector<std::string>{"決定"});
    EXPECT_EQ(notes.suggestions, std::vector<std::string>{"提案"});
  }
}

TEST_F(NotesRead, TextListsAreReturnedUnchangedOrEmpty) {
  put("suggestions", R"([" 空白付き ","二つ目"])");
  put("open_topics", R"(["a", 1])");
  FrontendNotes notes = read();
  EXPECT_EQ(notes.suggestions, (std::vector<std::string>{" 空白付き ", "二つ目"}));
  EXPECT_TRUE(notes.open_topics.empty());
  put("open_topics", R"(["持ち越し"])");
  put("suggestions", std::nullopt);
  notes = read();
  EXPECT_EQ(notes.open_topics, std::vector<std::string>{"持ち越し"});
  EXPECT_TRUE(notes.suggestions.empty());
}

TEST_F(NotesRead, TopicsComeFromTheDiscussionsOfTheWholeRecord) {
  struct Case {
    std::optional<std::string> raw_json;
    std::vector<FrontendTopic> topics;
  } cases[] = {
      {R"({"summary":"s","discussions":[{"topic":"予算","key_points":["承認"," "]},{"topic":" ","key_points":[]}]})",
       {{"予算", {"承認"}}}},
      {R"({"discussions":[{"title":" 題 ","bullets":["a"]},{"key_points":["b"]},{"topic":"","bullets":[]}]})",
       {{" 題 ", {"a"}}, {"", {"b"}}}},
      {R"({"summary":"s"})", {}},
      {R"({"discussions":[{"topic":"a","title":"b"}]})", {}},
      {R"({"discussions":[{"topic":"a"}],"discussions":[]})", {}},
      {R"({"discussions":[{"topic":null}]})", {}},
      {R"({"discussions":[{"topic":"a","key_points":[1]}]})", {}},
      {R"({"discussions":null})", {}},
      {R"([{"topic":"a"}])", {}},
      {"{", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    put("raw_json", c.raw_json);
    EXPECT_EQ(read().topics, c.topics) << c.raw_json.value_or("<null>");
  }
}

TEST_F(NotesRead, StoredNotesReadBackThroughTheModel) {
  ASSERT_TRUE(meetings::store_notes(conn_, "m1", sample_notes(), "claude"));
  FrontendNotes notes = read();
  EXPECT_EQ(notes.summary, (std::vector<std::string>{"予算を承認した。", "納期は来週。"}));
  EXPECT_EQ(notes.decisions, std::vector<std::string>{"予算承認"});
  EXPECT_EQ(notes.action_items, (std::vector<FrontendActionItem>{{"田中", "見積もり送付", "2025-03-07", false},
                                                                 {std::nullopt, "   ", std::nullopt, false},
                                                                 {std::nullopt, " 確認 ", std::nullopt, true}}));
  EXPECT_EQ(notes.topics, (std::vector<FrontendTopic>{{"予算", {"承認"}}}));
}

TEST_F(NotesRead, CommandAnswersTheRecordNullOrTheError) {
  db::DbState state(std::move(conn_));
  auto none = cmd::get_notes_for_meeting(state, "m1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  ASSERT_TRUE(state.with([](db::Connection& c) {
    return meetings::store_notes(c, "m1", meetings::MeetingNotes{.summary = "要約", .action_items = {{.task = "t"}}}, "m");
  }).value());
  auto found = cmd::get_notes_for_meeting(state, "m1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(compact_json(*found), R"({"summary":["要約"],"decisions":[],"action_items":[{"owner":null,"task":"t",)"
                                  R"("due":null,"done":false}],"suggestions":[],"open_topics":[],"topics":[]})");

  (void)state.with([](db::Connection& c) { quil::testing::exec(c, "DROP TABLE notes"); });
  EXPECT_EQ(cmd::get_notes_for_meeting(state, "m1").error().text(), "Failed to get notes: no such table: notes");
  break_lock(state);
  EXPECT_EQ(cmd::get_notes_for_meeting(state, "m1").error().text(), "Lock error: poisoned lock: another task failed inside");
}

TEST(FrontendNotesJson, RoundTripsAndRefusesIncompleteOrRepeatedKeys) {
  FrontendNotes notes{.summary = {"要約"},
                      .decisions = {"決定"},
                      .action_items = {{"田中", "送付", std::nullopt, true}},
                      .suggestions = {},
                      .open_topics = {"持ち越し"},
                      .topics = {{"題", {"点"}}}};
  auto back = read_frontend_notes(compact_json(to_json(notes)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, notes);

  auto without_topics = read_frontend_notes(
      R"({"summary":[],"decisions":[],"action_items":[{"task":"t","done":false}],"suggestions":[],"open_topics":[],"x":1})");
  ASSERT_TRUE(without_topics) << without_topics.error().message();
  EXPECT_TRUE(without_topics->topics.empty());
  EXPECT_EQ(without_topics->action_items, (std::vector<FrontendActionItem>{{std::nullopt, "t", std::nullopt, false}}));

  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"summary":[],"decisions":[],"action_items":[],"suggestions":[]})", "missing field `open_topics`"},
      {R"({"summary":[],"summary":[],"decisions":[],"action_items":[],"suggestions":[],"open_topics":[]})",
       "duplicate field `summary`"},
      {R"({"summary":"s","decisions":[],"action_items":[],"suggestions":[],"open_topics":[]})",
       R"(invalid type: string "s", expected a sequence)"},
      {R"({"summary":[],"decisions":[],"action_items":[{"task":"t"}],"suggestions":[],"open_topics":[]})",
       "missing field `done`"},
      {R"({"summary":[],"decisions":[],"action_items":[],"suggestions":[],"open_topics":[],"topics":[{"title":"t"}]})",
       "missing field `bullets`"},
      {R"({"summary":[],"decisions":[],"action_items":[],"suggestions":[],"open_topics":[],"topics":null})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_frontend_notes(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message().substr(0, c.message.size()), c.message) << read.error().message();
  }
}

}  // namespace
}  // namespace quil::meetings
