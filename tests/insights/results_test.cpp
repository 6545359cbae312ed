#include <gtest/gtest.h>

#include "insight_fixture.hpp"
#include "insights/commands.hpp"
#include "insights/results.hpp"

namespace quil::insights::test {
namespace {

class InsightResults : public InsightStoreTest {
 protected:
  void SetUp() override {
    InsightStoreTest::SetUp();
    ASSERT_TRUE(conn_.execute("DELETE FROM automation_rules"));
  }

  void add_result(const std::string& rule_id, const std::string& meeting_id, const std::string& items_json,
                  const std::string& records_json, const std::string& at) {
    static int n = 0;
    ASSERT_TRUE(conn_.execute("INSERT INTO insight_results (id, automation_rule_id, meeting_id, items_json, "
                              "records_json, generated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              "row-" + std::to_string(++n), rule_id, meeting_id, items_json, records_json, at));
  }

  void add_rule(const std::string& id, const std::string& config = "{}") {
    ASSERT_TRUE(upsert_rule(conn_, {.id = id, .name = "rule " + id, .prompt = "p", .enabled = true,
                                    .action_config = config}));
  }

  OrderedJson groups() {
    auto rows = read_insight_rows(conn_);
    EXPECT_TRUE(rows) << rows.error();
    return group_insight_rows(conn_, rows ? *rows : std::vector<InsightRow>{});
  }
};

TEST_F(InsightResults, AGroupKeepsTheTwentyNewestLinesAndCountsEveryMeeting) {
  add_rule("r");
  for (int i = 0; i < 6; ++i) {
    const std::string id = "m" + std::to_string(i);
    add_meeting(id, "会議" + std::to_string(i), "s");
    add_result("r", id, R"(["a","b","c","d","e"])", "", "2026-12-0" + std::to_string(i + 1) + "T00:00:00+00:00");
  }
  auto out = groups();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["items"].size(), 20u);
  EXPECT_EQ(out[0]["items"][0]["meeting_id"], "m5");  // newest result first
  EXPECT_EQ(out[0]["items"][19]["meeting_id"], "m2");
  EXPECT_EQ(out[0]["source_meeting_count"], 6);
  EXPECT_FALSE(out[0].contains("field_defs"));
}

TEST_F(InsightResults, RulesComeByTheirNewestResult) {
  add_rule("old");
  add_rule("new");
  add_meeting("m", "会議", "s");
  add_result("old", "m", R"(["x"])", "", "2026-12-01T00:00:00+00:00");
  add_result("new", "m", R"(["y"])", "", "2026-12-02T00:00:00+00:00");
  auto out = groups();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["rule_id"], "new");
  EXPECT_EQ(out[1]["rule_id"], "old");
}

TEST_F(InsightResults, ARecordIsLabelledByTheRulesCurrentSchema) {
  struct Case {
    const char* config;
    const char* text;
  };
  const Case cases[] = {
      {R"({"fields":[{"key":"a","label":"A"}]})", "A: x"},
      {"{}", "x \u30FB y"},
      {R"({"fields":[{"key":"c","label":"C"}]})", ""},
  };
  add_meeting("m", "会議", "s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ASSERT_TRUE(conn_.execute("DELETE FROM insight_results"));
    add_rule("r", c.config);
    add_result("r", "m", "[]", R"([{"fields":{"a":"x","b":"y"},"source_segment_ids":[]}])", "2026-12-01T00:00:00+00:00");
    auto line = groups()[0]["items"][0];
    EXPECT_EQ(line["text"], c.text);
    EXPECT_EQ(line["fields"], OrderedJson({{"a", "x"}, {"b", "y"}}));
    EXPECT_FALSE(line.contains("source_seek_sec"));
  }
}

TEST_F(InsightResults, ARecordLinksToTheFirstOfItsSegmentsThatExists) {
  add_rule("r", R"({"fields":[{"key":"a","label":"金額"}]})");
  add_meeting("m", "商談", "s");
  add_segment("m", "田中", 3.0, "前置き");
  int64_t evidence = add_segment("m", "田中", 42.5, "予算は300万円");
  add_result("r", "m", "[]",
             fmt::format(R"([{{"fields":{{"a":"300万円"}},"source_segment_ids":[99999,{}]}}])", evidence),
             "2026-12-01T00:00:00+00:00");
  auto out = groups();
  auto line = out[0]["items"][0];
  EXPECT_EQ(line["text"], "金額: 300万円");
  EXPECT_EQ(line["source_seek_sec"], 42.5);
  EXPECT_EQ(line["meeting_title"], "商談");
  EXPECT_EQ(out[0]["field_defs"], OrderedJson::parse(R"([{"key":"a","label":"金額","type":"text"}])"));
}

TEST_F(InsightResults, StoredFormatsThatDoNotReadFallBackOrGiveNoLines) {
  struct Case {
    const char* items;
    const char* records;
    size_t lines;
  };
  const Case cases[] = {
      {R"(["i"])", "[]", 1},
      {R"(["i"])", "  ", 1},
      {R"(["i"])", "not json", 1},
      {R"(["i"])", R"([{"fields":{"a":1}}])", 1},        // a number field: records unreadable
      {R"(["i","j"])", R"([{"fields":{"a":"r"}}])", 1},  // records win over items
      {R"(["i", 3])", "", 0},
  };
  add_rule("r");
  add_meeting("m", "会議", "s");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.items) + " / " + c.records);
    ASSERT_TRUE(conn_.execute("DELETE FROM insight_results"));
    add_result("r", "m", c.items, c.records, "2026-12-01T00:00:00+00:00");
    auto out = groups();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["items"].size(), c.lines);
  }
}

TEST_F(InsightResults, TrashedMeetingsAreHiddenAndVanishedOnesShownWithoutTitle) {
  add_rule("r");
  add_meeting("trashed", "ゴミ箱", "s", "generic", "2026-12-01T00:00:00+00:00");
  add_result("r", "trashed", R"(["hidden"])", "", "2026-12-03T00:00:00+00:00");
  add_result("r", "gone", R"(["kept"])", "", "2026-12-02T00:00:00+00:00");
  add_result("r", "", R"(["no meeting"])", "", "2026-12-01T00:00:00+00:00");
  auto out = groups();
  ASSERT_EQ(out[0]["items"].size(), 2u);
  EXPECT_EQ(out[0]["items"][0]["text"], "kept");
  EXPECT_EQ(out[0]["items"][0]["meeting_title"], "");
  EXPECT_TRUE(out[0]["items"][0]["date"].is_null());
  EXPECT_EQ(out[0]["source_meeting_count"], 1);
}

}  // namespace
}  // namespace quil::insights::test
