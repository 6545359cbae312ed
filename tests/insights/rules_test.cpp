#include <gtest/gtest.h>

#include "insights/commands.hpp"
#include "insights/rules.hpp"
#include "insight_fixture.hpp"
#include "util/uuid.hpp"

namespace quil::insights::test {
namespace {

class InsightRules : public InsightStoreTest {
 protected:
  void SetUp() override {
    InsightStoreTest::SetUp();
    ASSERT_TRUE(conn_.execute("DELETE FROM automation_rules"));
  }
  std::vector<AutomationRule> listed() {
    auto rules = list_rules(conn_);
    EXPECT_TRUE(rules) << rules.error();
    return rules ? *rules : std::vector<AutomationRule>{};
  }
};

TEST_F(InsightRules, AnEmptyTableGetsTheFourBuiltInInsightRules) {
  ASSERT_TRUE(seed_default_rules(conn_));
  auto rules = listed();
  ASSERT_EQ(rules.size(), 4u);
  // Enabled first: seed-0 and seed-1, then seed-2 and seed-3.
  struct Expected {
    const char* id;
    const char* name;
    const char* filter;
    bool enabled;
  };
  const Expected expected[] = {{"seed-0", "商談の懸念・反論を抽出", "商談", true},
                               {"seed-1", "競合サービスの言及をまとめる", "", true},
                               {"seed-2", "ネクストアクション（次の一手）の提案", "", false},
                               {"seed-3", "顧客の要望・宿題リスト", "商談", false}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(rules[i].id, expected[i].id);
    EXPECT_EQ(rules[i].name, expected[i].name);
    EXPECT_EQ(rules[i].meeting_type_filter, expected[i].filter);
    EXPECT_EQ(rules[i].enabled, expected[i].enabled);
    EXPECT_EQ(rules[i].action_type, "insight");
    EXPECT_EQ(rules[i].action_config, "{}");
  }
  EXPECT_EQ(rules[0].prompt, "商談相手が口にした懸念・反論・不安を、根拠となった発言とあわせて簡潔に抽出する。");
}

TEST_F(InsightRules, ATableHoldingAnyRuleEvenSwitchedOffGetsNoSeeds) {
  ASSERT_TRUE(upsert_rule(conn_, {.id = "mine", .name = "n", .prompt = "p", .enabled = false}));
  ASSERT_TRUE(seed_default_rules(conn_));
  auto rules = listed();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, "mine");
}

TEST_F(InsightRules, ARuleAddedOnTheDayOfSeedingListsBeforeTheSeedsOfItsState) {
  ASSERT_TRUE(seed_default_rules(conn_));
  ASSERT_TRUE(upsert_rule(conn_, {.id = "mine", .name = "n", .prompt = "p", .enabled = true}));
  auto rules = listed();
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].id, "mine");
  EXPECT_EQ(rules[1].id, "seed-0");
}

TEST_F(InsightRules, UnreadableColumnsDropTheRowOrFallBackToDefaults) {
  ASSERT_TRUE(conn_.execute("INSERT INTO automation_rules (id, name, prompt, enabled, conditions_json) "
                            "VALUES ('blob-cond', 'n', 'p', 1, x'00ff')"));
  ASSERT_TRUE(conn_.execute("INSERT INTO automation_rules (id, name, prompt, enabled) VALUES ('blob-name', x'00', 'p', 1)"));
  auto rules = listed();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, "blob-cond");
  EXPECT_EQ(rules[0].conditions_json, "");
}

TEST_F(InsightRules, ToggleFindsKnownRulesAndNamesUnknownOnes) {
  ASSERT_TRUE(upsert_rule(conn_, {.id = "r", .name = "n", .prompt = "p", .enabled = true}));
  EXPECT_TRUE(toggle_rule(conn_, "r", true));  // the value it already has
  ASSERT_TRUE(toggle_rule(conn_, "r", false));
  EXPECT_FALSE(listed()[0].enabled);
  auto missing = toggle_rule(conn_, "nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ルールが見つかりません: nope");
}

TEST_F(InsightRules, UpsertGivesABlankIdAFreshUuidAndUpdatesKeepTheCreationTime) {
  auto id = upsert_rule(conn_, {.id = "  ", .name = "n", .prompt = "p", .enabled = true});
  ASSERT_TRUE(id);
  EXPECT_TRUE(util::is_uuid(*id)) << *id;
  ASSERT_TRUE(conn_.execute("UPDATE automation_rules SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", *id));
  ASSERT_TRUE(upsert_rule(conn_, {.id = *id, .name = "renamed", .prompt = "p", .enabled = true}));
  auto stmt = conn_.prepare("SELECT name, created_at FROM automation_rules");
  int rows = 0;
  while (*stmt->step()) {
    ++rows;
    EXPECT_EQ(stmt->column_text(0), "renamed");
    EXPECT_EQ(stmt->column_text(1), "2020-01-01 00:00:00");
  }
  EXPECT_EQ(rows, 1);
  // An id with blanks around it is kept as given.
  ASSERT_EQ(*upsert_rule(conn_, {.id = " x ", .name = "n", .prompt = "p"}), " x ");
}

TEST_F(InsightRules, AnUpsertWithoutActionTypeTurnsAnActionRuleBackIntoAnInsightRule) {
  auto hook = read_rule(R"({"id":"h","name":"n","prompt":"p","meeting_type_filter":"","enabled":true,
                            "action_type":"webhook","action_config":"{\"url\":\"https://x\"}"})");
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(upsert_rule(conn_, *hook));
  auto plain = read_rule(R"({"id":"h","name":"n","prompt":"p","meeting_type_filter":"","enabled":true})");
  ASSERT_TRUE(upsert_rule(conn_, *plain));
  auto rules = listed();
  EXPECT_EQ(rules[0].action_type, "insight");
  EXPECT_EQ(rules[0].action_config, "{}");
}

TEST(InsightRuleReading, RefusesWhatThePageMustNotSend) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"id":"","prompt":"p","meeting_type_filter":"","enabled":true})", "missing field `name`"},
      {R"({"id":"","name":"n","prompt":"p","meeting_type_filter":"","enabled":1})", "invalid type"},
      {R"({"id":"","name":null,"prompt":"p","meeting_type_filter":"","enabled":true})", "invalid type: null"},
      {R"({"id":"","name":"a","name":"b","prompt":"p","meeting_type_filter":"","enabled":true})",
       "duplicate field `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto rule = read_rule(c.json);
    ASSERT_FALSE(rule);
    EXPECT_NE(rule.error().find(c.error_part), std::string::npos) << rule.error();
  }
}

TEST(InsightFieldSchema, ReadsTheFieldsArrayOrNothingAtAll) {
  struct Case {
    const char* config;
    std::vector<InsightFieldDef> fields;
  };
  const Case cases[] = {
      {"{}", {}},
      {"", {}},
      {"[]", {}},
      {R"({"fields":[{"key":"a"}]})", {}},
      {R"({"fields":[{"key":"a","label":"A"}]})", {{"a", "A", "text"}}},
      {R"({"fields":[{"key":"a","label":"A","type":"number"},{"key":"","label":""}],"url":"x"})",
       {{"a", "A", "number"}, {"", "", "text"}}},
      {R"({"fields":[{"key":"a","label":"A","key":"b"}]})", {}},
      {R"({"fields":{"key":"a"}})", {}},
      {R"({"fields":[{"key":"a","label":"A"}]} x)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(parse_insight_fields(c.config), c.fields);
  }
}

TEST_F(InsightRules, CommandsAnswerThePagesShapes) {
  db::DbState state(std::move(conn_));
  auto id = cmd::upsert_automation_rule(state, {.id = "", .name = "予算", .prompt = "予算の話は?", .enabled = true});
  ASSERT_TRUE(id) << id.error();
  auto rules = cmd::get_automation_rules(state);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].dump(), OrderedJson({{"id", id->get<std::string>()},
                                             {"name", "予算"},
                                             {"prompt", "予算の話は?"},
                                             {"meeting_type_filter", ""},
                                             {"enabled", true},
                                             {"action_type", "insight"},
                                             {"action_config", "{}"},
                                             {"conditions_json", ""},
                                             {"actions_json", ""}})
                                    .dump());
  EXPECT_EQ(*cmd::toggle_automation_rule(state, id->get<std::string>(), false), OrderedJson(nullptr));
  EXPECT_EQ(*cmd::get_insight_results(state), OrderedJson::array());
}

}  // namespace
}  // namespace quil::insights::test
