#include <gtest/gtest.h>

#include "insight_fixture.hpp"
#include "insights/commands.hpp"
#include "insights/decision_log.hpp"
#include "support/log_capture.hpp"

namespace quil::insights::test {
namespace {

class DecisionLog : public InsightStoreTest {
 protected:
  // A meeting created at the given time with the notes' decisions and raw
  // record as stored texts.
  void add_notes(const std::string& id, std::optional<std::string> title, const std::string& created_at,
                 std::optional<std::string> decisions, std::optional<std::string> raw_json = {},
                 std::optional<std::string> deleted_at = {}) {
    testing::insert_meeting_row(conn_, {.id = id, .title = title, .date = "2026-12-01", .deleted_at = deleted_at,
                                        .created_at = created_at});
    ASSERT_TRUE(conn_.execute("INSERT INTO notes (id, meeting_id, decisions, raw_json) VALUES (?1, ?2, ?3, ?4)",
                              "n-" + id, id, decisions, raw_json));
  }
  std::vector<std::string> decision_ids() {
    auto read = aggregate_decisions(conn_);
    EXPECT_TRUE(read) << read.error();
    std::vector<std::string> ids;
    for (const auto& d : *read) ids.push_back(d.id + "=" + d.content);
    return ids;
  }
};

TEST_F(DecisionLog, DecisionsComeNewestMeetingFirstAndABadArrayVoidsOnlyItsMeeting) {
  add_notes("old", "旧", "2026-11-01 00:00:00", R"([{"content":"A案を採用"}])");
  add_notes("new", std::nullopt, "2026-11-02 00:00:00", R"([{"content":"  "},{"content":"B案","owner":"田中","x":1}])");
  add_notes("string", "s", "2026-11-03 00:00:00", R"(["plain text", {"content":"lost"}])");
  add_notes("number", "n", "2026-11-04 00:00:00", R"([{"content":5}])");
  add_notes("empty", "e", "2026-11-05 00:00:00", "[]");
  add_notes("null", "z", "2026-11-06 00:00:00", std::nullopt);
  add_notes("trashed", "t", "2026-11-07 00:00:00", R"([{"content":"ゴミ箱"}])", {}, "2026-11-08T00:00:00+00:00");
  EXPECT_EQ(decision_ids(), (std::vector<std::string>{"new/1=B案", "old/0=A案を採用"}));
  auto entries = *aggregate_decisions(conn_);
  EXPECT_EQ(entries[0].meeting_title, "Untitled");
  EXPECT_EQ(to_json(entries[0]).dump(),
            OrderedJson({{"id", "new/1"}, {"meeting_id", "new"}, {"meeting_title", "Untitled"},
                         {"meeting_date", "2026-12-01"}, {"content", "B案"}, {"owner", "田中"}, {"context", nullptr},
                         {"aggregated_at", entries[0].aggregated_at}})
                .dump());
}

TEST_F(DecisionLog, ActionStatusesAreReadElementByElementAndCounted) {
  add_notes("m", "週次", "2026-11-01 00:00:00", std::nullopt,
            R"({"previous_action_status":[null,{"task":"見積","status":"completed"},{"task":"  ","status":"completed"},
               {"task":3},{"task":"資料","status":"Completed"},{"task":"調査","status":"done","notes":"x"}]})");
  add_notes("bad", "b", "2026-11-02 00:00:00", std::nullopt, "not json");
  auto statuses = aggregate_action_statuses(conn_);
  ASSERT_TRUE(statuses) << statuses.error();
  std::vector<std::string> ids;
  for (const auto& s : *statuses) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m/as/1", "m/as/4", "m/as/5"}));
  auto stats = compute_stats({}, *statuses);
  EXPECT_EQ(stats.completed_actions, 1u);
  EXPECT_DOUBLE_EQ(stats.completion_rate, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(compute_stats({}, {}).completion_rate, 0.0);
}

TEST_F(DecisionLog, CommandsAnswerBothListsAndTheCounters) {
  add_notes("m", "週次", "2026-11-01 00:00:00", R"([{"content":"A"}])",
            R"({"previous_action_status":[{"task":"t","status":"in_progress"}]})");
  db::DbState state(std::move(conn_));
  auto all = cmd::decision_log_list_all(state);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["decisions"].size(), 1u);
  EXPECT_EQ((*all)["action_statuses"][0]["status"], "in_progress");
  auto stats = cmd::decision_log_stats(state);
  EXPECT_EQ(stats->dump(), R"({"total_decisions":1,"completed_actions":0,"in_progress_actions":1,)"
                           R"("not_started_actions":0,"carried_over_actions":0,"completion_rate":0.0})");
}

// The model's reply to three decisions, and the pairs kept of it.
TEST(DecisionConflicts, OnlyPairsOfDistinctKnownDecisionsWithAReasonAreKept) {
  struct Case {
    const char* reply;
    size_t kept;
    const char* warning;
  };
  const Case cases[] = {
      {R"({"conflicts":[{"decision_a_index":0,"decision_b_index":2,"reason":"OAuth2 と JWT"}]})", 1, nullptr},
      {R"({"conflicts":[{"decision_a_index":0,"decision_b_index":5,"reason":"r"}]})", 0,
       "[ConflictDetector] dropping pair with out-of-range index: a=0 b=5 n=3"},
      {R"({"conflicts":[{"decision_a_index":1,"decision_b_index":1,"reason":"r"}]})", 0, nullptr},
      {R"({"conflicts":[{"decision_a_index":0,"decision_b_index":1,"reason":"   "}]})", 0, nullptr},
      {R"({"conflicts":[{"decision_a_index":"0","decision_b_index":"1","reason":"r"}]})", 0, nullptr},
      {R"({"conflicts":[{"decision_a_index":-1,"decision_b_index":1,"reason":"r"}]})", 0, nullptr},
      {R"({"conflicts":[{"decision_a_index":0,"decision_b_index":1,"reason":"r"},
                        {"decision_a_index":1,"decision_b_index":0,"reason":"r"}]})", 2, nullptr},
      {R"({"pairs":[]})", 0, "[ConflictDetector] unexpected JSON shape: {\"pairs\":[]}"},
      {R"({"conflicts":{}})", 0, "[ConflictDetector] unexpected JSON shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::LogCapture log;
    std::string sent;
    ConflictCompletion model = [&](std::string_view, std::string_view user) -> std::expected<nlohmann::json, std::string> {
      sent = user;
      return nlohmann::json::parse(c.reply);
    };
    auto pairs = detect_conflicts(model, {"adopt OAuth2", "B", "use JWT"}, kNonce);
    EXPECT_EQ(pairs.size(), c.kept);
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
    EXPECT_NE(sent.find("<<DECISIONS_START_NONCEnonce12>>\n0. adopt OAuth2\n1. B\n2. use JWT\n<<DECISIONS_END_NONCEnonce12>>"),
              std::string::npos)
        << sent;
  }
}

TEST_F(DecisionLog, DetectionIsSkippedWithFewDecisionsOrNoKeyAndAFailedCallFindsNothing) {
  add_notes("m", "週次", "2026-11-01 00:00:00", R"([{"content":"A"}])");
  db::DbState state(std::move(conn_));
  int asked = 0;
  auto connect = [&]() -> std::optional<ConflictCompletion> {
    return [&](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
      ++asked;
      return std::unexpected(std::string("Anthropic API error 429: busy"));
    };
  };
  auto few = detect_decision_conflicts(state, connect, kNonce);
  EXPECT_EQ((*few)["skip_reason"], "fewer than 2 decisions in the database");
  EXPECT_EQ((*few)["skip_code"], "too_few_decisions");
  {
    auto held = state.lock();
    ASSERT_TRUE((*held)->execute("UPDATE notes SET decisions = ?1", R"([{"content":"A"},{"content":"B"}])"));
  }
  auto keyless = detect_decision_conflicts(state, [] { return std::optional<ConflictCompletion>(); }, kNonce);
  EXPECT_EQ((*keyless)["skip_reason"], "Anthropic API key not configured \u2014 conflict detection skipped");
  EXPECT_EQ((*keyless)["skip_code"], "no_model_key");
  EXPECT_EQ(asked, 0);
  testing::LogCapture log;
  auto failed = detect_decision_conflicts(state, connect, kNonce);
  EXPECT_EQ(failed->dump(), R"({"conflicts":[],"detection_skipped":false,"skip_reason":null})");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(log.contains("[ConflictDetector] Sonnet call failed: Anthropic API error 429: busy")) << log.text();
}

TEST_F(DecisionLog, ConflictsCarryBothDecisionTextsFromTheRealModelFake) {
  add_notes("m1", "設計", "2026-11-01 00:00:00", R"([{"content":"認証は OAuth2 を採用"}])");
  add_notes("m2", "設計2", "2026-11-02 00:00:00", R"([{"content":"認証は JWT のみ"}])");
  db::DbState state(std::move(conn_));
  ScriptedModel anthropic("/v1/messages");
  anthropic.when("conflict detector",
                 anthropic_says("```json\n{\"conflicts\":[{\"decision_a_index\":0,\"decision_b_index\":1,"
                                "\"reason\":\"認証方式が食い違う\"}]}\n```"));
  auto client = std::make_shared<const llm::SonnetClient>(llm::AnthropicDirect{"k"}, "claude-sonnet-4-6",
                                                          anthropic.url(), http::client(30), http::client(30));
  auto connect = [client]() -> std::optional<ConflictCompletion> {
    return [client](std::string_view s, std::string_view u) { return client->complete_json(s, u); };
  };
  auto result = detect_decision_conflicts(state, connect, kNonce);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), OrderedJson({{"conflicts",
                                          {{{"index_a", 0},
                                            {"index_b", 1},
                                            {"content_a", "認証は JWT のみ"},
                                            {"content_b", "認証は OAuth2 を採用"},
                                            {"reason", "認証方式が食い違う"}}}},
                                         {"detection_skipped", false},
                                         {"skip_reason", nullptr}})
                                .dump());
  EXPECT_EQ(system_text_of(anthropic.requests().at(0)), kConflictSystemPrompt);
}

}  // namespace
}  // namespace quil::insights::test
