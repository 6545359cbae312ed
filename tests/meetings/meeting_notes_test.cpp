#include "meetings/meeting_notes.hpp"

#include <gtest/gtest.h>

namespace quil::meetings {
namespace {

constexpr std::string_view kOnlySummaryWritten =
    R"({"title":"","tags":[],"summary":"s","decisions":[],"action_items":[],"key_numbers":[],"suggestions":[],)"
    R"("entities":[],"open_questions":[],"risks":[],"open_topics":[],"previous_action_status":[],)"
    R"("sentiment":null,"meeting_type":null,"discussions":[],"exec_highlights":[],"quality_notes":[],)"
    R"("custom_sections":[]})";

MeetingNotes read_ok(std::string_view text) {
  auto notes = read_meeting_notes(text);
  EXPECT_TRUE(notes.has_value()) << text << " -> " << notes.error().message();
  return notes.value_or(MeetingNotes{});
}

std::string read_error(std::string_view text) {
  auto notes = read_meeting_notes(text);
  EXPECT_FALSE(notes.has_value()) << text;
  return notes ? std::string() : notes.error().message();
}

TEST(MeetingNotesJson, OnlySummaryReadsDefaultsAndWritesAllEighteenKeys) {
  MeetingNotes notes = read_ok(R"({"summary":"s"})");
  EXPECT_EQ(notes, MeetingNotes{.summary = "s"});
  EXPECT_EQ(to_json_text(notes), kOnlySummaryWritten);
}

TEST(MeetingNotesJson, RefusedTextsNameTheFieldAndThePlace) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({})", "missing field `summary` at line 1 column 2"},
      {R"({"title":null,"summary":"s"})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"summary":"s","tags":null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"summary":"s","key_numbers":[{"value":5,"context":"c"}]})",
       "invalid type: integer `5`, expected a string at line 1 column 40"},
      {R"({"summary":"s","action_items":[{"task":"t","owner":"a","assignee":"b"}]})",
       "duplicate field `owner` at line 1 column 65"},
      {R"({"summary":"s","key_numbers":[{"metric":"m","unit":"u","value":"1","context":"c"}]})",
       "duplicate field `metric` at line 1 column 50"},
      {R"({"summary":"s","summary":"t"})", "duplicate field `summary` at line 1 column 24"},
      {"[]", "invalid length 2, expected struct MeetingNotes with 18 elements at line 1 column 2"},
      {R"(["t",[]])", "invalid length 2, expected struct MeetingNotes with 18 elements at line 1 column 8"},
      {R"({"summary":"s"} Thanks!)", "trailing characters at line 1 column 17"},
      {"{\n  \"summary\": 1.5\n}", "invalid type: floating point `1.5`, expected a string at line 2 column 16"},
      {R"({"summary":"s",})", "trailing comma at line 1 column 16"},
      {R"({"summary" "s"})", "expected `:` at line 1 column 12"},
      {R"({"summary":"s")", "EOF while parsing an object at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct MeetingNotes at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(MeetingNotesJson, MemberFailuresFailTheWholeRecord) {
  struct Case {
    std::string_view member_json;  // placed as {"summary":"s", <member_json>}
    std::string_view message;      // the error without its position
  } cases[] = {
      {R"("action_items":[{"task":"t","priority":null}])", "invalid type: null, expected a string"},
      {R"("action_items":[{"owner":"a"}])", "missing field `task`"},
      {R"("action_items":[{"task":"t","subtasks":null}])", "invalid type: null, expected a sequence"},
      {R"("action_items":[{"task":"t","subtasks":[{"title":"x","done":"true"}]}])",
       R"(invalid type: string "true", expected a boolean)"},
      {R"("previous_action_status":[{"task":"t"}])", "missing field `status`"},
      {R"("sentiment":"positive")", R"(invalid type: string "positive", expected struct Sentiment)"},
      {R"("entities":[{"name":"n","type":null}])", "invalid type: null, expected a string"},
      {R"("key_numbers":[{"metric":"m"}])", "missing field `value`"},
      {R"("key_numbers":[[]])", "invalid length 1, expected struct KeyNumber with 3 elements"},
      {R"("decisions":["plain text"])", R"(invalid type: string "plain text", expected struct Decision)"},
      {R"("custom_sections":[{"format":"list"}])", "missing field `title`"},
      {R"("discussions":[{"topic":"t","key_points":[1]}])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string text = fmt::format(R"({{"summary":"s",{}}})", c.member_json);
    std::string error = read_error(text);
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.message) << text;
  }
}

TEST(DoneStatus, FinishedWordsInAnyStoredSpelling) {
  struct Case {
    std::string_view status;
    bool done;
  } cases[] = {
      {"完了", true},     {" 完了\n", true}, {"\u3000完了", true}, {"completed", true}, {"Completed", true},
      {" DONE ", true},   {"open", false},    {"未完了", false},    {"完了済み", false}, {"in_progress", false},
      {"", false},        {"complete", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_done_status(c.status), c.done) << c.status;
}

TEST(MeetingNotesJson, OptionalValuesOtherKeysAndDefaults) {
  MeetingNotes notes = read_ok(R"({
    "Title": "other case", "attendees": [{"x": [1, 2.5, null, {"y": true}]}],
    "summary": "要約", "meeting_type": null, "sentiment": null,
    "action_items": [{"assignee": "田中", "task": "見積もり", "deadline": null}],
    "key_numbers": [{"unit": "円", "value": "100万", "context": "予算"}],
    "custom_sections": [{"title": "表"}],
    "decisions": [{"content": "承認", "owner": null}]
  }  )");
  EXPECT_EQ(notes.title, "");
  EXPECT_FALSE(notes.meeting_type.has_value());
  EXPECT_FALSE(notes.sentiment.has_value());
  ASSERT_EQ(notes.action_items.size(), 1u);
  EXPECT_EQ(notes.action_items[0],
            (ActionItem{.owner = "田中", .task = "見積もり", .priority = "medium", .status = "open"}));
  ASSERT_EQ(notes.key_numbers.size(), 1u);
  EXPECT_EQ(notes.key_numbers[0], (KeyNumber{.metric = "円", .value = "100万", .context = "予算"}));
  ASSERT_EQ(notes.custom_sections.size(), 1u);
  EXPECT_EQ(notes.custom_sections[0].format, "generic");
  EXPECT_TRUE(notes.custom_sections[0].data.is_null());
  EXPECT_EQ(notes.decisions, (std::vector<Decision>{{.content = "承認"}}));
  // Read under "assignee" and "unit", written under "owner" and "metric".
  std::string written = to_json_text(notes.action_items);
  EXPECT_EQ(written, R"([{"owner":"田中","task":"見積もり","deadline":null,"priority":"medium","status":"open",)"
                     R"("description":null,"subtasks":[]}])");
  EXPECT_EQ(to_json_text(notes.key_numbers), R"([{"metric":"円","value":"100万","context":"予算"}])");
}

TEST(MeetingNotesJson, ArrayFormReadsFieldsInOrder) {
  MeetingNotes three = read_ok(R"(["t", [], "s"])");
  EXPECT_EQ(three, (MeetingNotes{.title = "t", .summary = "s"}));
  std::string nineteen = R"(["t",[],"s",[],[],[],[],[],[],[],[],[],null,null,[],[],[],[],"extra"])";
  EXPECT_EQ(read_error(nineteen).substr(0, 19), "trailing characters");
  auto subtasks = read_subtasks(R"([["step", true], {"title": "next"}])");
  ASSERT_TRUE(subtasks) << subtasks.error().message();
  EXPECT_EQ(*subtasks, (std::vector<SubTask>{{"step", true}, {"next", false}}));
}

TEST(MeetingNotesJson, CustomSectionDataKeepsAnyValueWithSortedKeys) {
  MeetingNotes notes = read_ok(
      R"({"summary":"s","custom_sections":[{"title":"比較","format":"comparison",)"
      R"("data":{"items":[{"option":"A","pros":["速い"],"cons":[]}],"b":1,"b":2,"n":-3,"f":0.5}}]})");
  ASSERT_EQ(notes.custom_sections.size(), 1u);
  EXPECT_EQ(compact_json(to_json(notes.custom_sections[0])),
            R"({"title":"比較","format":"comparison","data":{"b":2,"f":0.5,"items":[{"cons":[],"option":"A",)"
            R"("pros":["速い"]}],"n":-3}})");
}

TEST(MeetingNotesJson, WriterEscapesOnlyWhatJsonRequiresAndReadsBackEqual) {
  MeetingNotes notes{
      .title = "週次/定例",
      .tags = {"営業"},
      .summary = "引用\"と\\と\n改行\t\x01",
      .decisions = {{.content = "承認", .owner = "佐藤", .context = std::nullopt}},
      .action_items = {{.owner = std::nullopt, .task = "送付", .deadline = "2025-03-07", .priority = "high",
                        .status = "完了", .description = "説明", .subtasks = {{"a", true}}}},
      .key_numbers = {{.metric = std::nullopt, .value = "3", .context = "件"}},
      .suggestions = {"次回"},
      .entities = {{.name = "ACME", .type = "company", .role = "顧客"}},
      .open_questions = {"q"},
      .risks = {"r"},
      .open_topics = {"o"},
      .previous_action_status = {{.task = "t", .original_owner = "x", .status = "completed", .notes = std::nullopt}},
      .sentiment = Sentiment{.overall = "positive", .notes = "良好"},
      .meeting_type = "sales",
      .discussions = {{.topic = "価格", .background = std::nullopt, .key_points = {"値下げ"}, .rationale = "r",
                       .implications = std::nullopt}},
      .exec_highlights = {"**要点**"},
      .quality_notes = {{.issue = "i", .affected_section = "00:10", .confidence = "low"}},
      .custom_sections = {{.title = "一覧", .format = "list", .data = {{"items", {"x"}}}}},
  };
  std::string text = to_json_text(notes);
  EXPECT_NE(text.find(R"("title":"週次/定例")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("summary":"引用\"と\\と\n改行\t\u0001")"), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = read_meeting_notes(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, notes);
}

TEST(MeetingNotesJson, GenericValueSortsKeysForSyncPayloads) {
  std::vector<Decision> decisions = {{.content = "c", .owner = "o", .context = std::nullopt}};
  EXPECT_EQ(compact_json(to_json_value(decisions)), R"([{"content":"c","context":null,"owner":"o"}])");
  std::vector<ActionItem> items = {{.task = "t", .subtasks = {{"s", false}}}};
  EXPECT_EQ(compact_json(to_json_value(items)),
            R"([{"deadline":null,"description":null,"owner":null,"priority":"medium","status":"open",)"
            R"("subtasks":[{"done":false,"title":"s"}],"task":"t"}])");
}

TEST(MeetingNotesJson, ListReadersTakeTheStoredColumns) {
  auto decisions = read_decisions(R"([{"content":"a","owner":null,"context":"c"}])");
  ASSERT_TRUE(decisions);
  EXPECT_EQ(*decisions, (std::vector<Decision>{{.content = "a", .context = "c"}}));
  auto items = read_action_items(R"([{"task":"t"}] x)");
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "trailing characters at line 1 column 16");
}

}  // namespace
}  // namespace quil::meetings
