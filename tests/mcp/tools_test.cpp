// The tool catalogue and tools/call: names, schemas, the order of checks,
// how arguments are read, and the shapes of results.
#include "mcp/server.hpp"
#include "mcp_fixture.hpp"

namespace quil::mcp {
namespace {

TEST(ToolDefinitions, NineToolsInCatalogueOrderWithTheirSchemas) {
  const Json tools = tool_definitions();
  EXPECT_EQ(ids_of(tools, "name"),
            (std::vector<std::string>{"search_meetings", "get_meeting_notes", "get_transcript", "list_recent_meetings",
                                      "list_action_items", "search_action_items", "find_profiles", "find_companies",
                                      "search_calendar"}));
  EXPECT_EQ(compact_json(tools[0]),
            R"({"description":"会議のタイトル・議事録・文字起こしを横断検索する","inputSchema":{"properties":{"limit":)"
            R"j({"description":"最大件数 (既定 20)","type":"integer"},"query":{"description":"検索クエリ","type":"string"}},)j"
            R"("required":["query"],"type":"object"},"name":"search_meetings"})");
  EXPECT_EQ(compact_json(tools[1]["inputSchema"]),
            R"({"properties":{"meeting_id":{"type":"string"}},"required":["meeting_id"],"type":"object"})");
  EXPECT_EQ(compact_json(tools[4]["inputSchema"]["properties"]["status"]),
            R"({"description":"\"done\" | \"open\"","type":"string"})");
  std::vector<std::string> calendar_properties;
  for (const auto& [name, _] : tools[8]["inputSchema"]["properties"].items()) calendar_properties.push_back(name);
  EXPECT_EQ(calendar_properties, (std::vector<std::string>{"days", "limit", "query"}));
  for (const Json& tool : tools) {
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    const bool requires_one = tool["inputSchema"].contains("required");
    const std::string name = tool["name"];
    EXPECT_EQ(requires_one, name == "search_meetings" || name == "get_meeting_notes" || name == "get_transcript" ||
                                name == "find_profiles" || name == "find_companies")
        << name;
  }
}

TEST(ToolResults, TextIsIndentedJsonAndErrorsAreMarked) {
  EXPECT_EQ(compact_json(text_result(Json::array())), R"({"content":[{"text":"[]","type":"text"}]})");
  EXPECT_EQ(text_result(Json{{"b", 1}, {"a", "会"}})["content"][0]["text"], "{\n  \"a\": \"会\",\n  \"b\": 1\n}");
  EXPECT_EQ(compact_json(error_result("boom")), R"({"content":[{"text":"boom","type":"text"}],"isError":true})");
}

TEST_F(McpStoreTest, ChecksComeInOrderStoreOptInNameArguments) {
  Store missing((dir_.path() / "none" / "quil.db").string(), secret_store_);
  const Json unknown = {{"name", "no_such_tool"}};
  EXPECT_EQ(handle_tools_call(missing, unknown)["content"][0]["text"],
            "quil.db に接続できません: failed to open quil.db read-only at " + (dir_.path() / "none" / "quil.db").string() +
                ": unable to open database file");
  set_opt_in("false");
  EXPECT_EQ(handle_tools_call(store_, unknown)["content"][0]["text"], kDisabledNotice);
  EXPECT_EQ(error("search_meetings", {{"query", "x"}}), kDisabledNotice);
  set_opt_in("true");
  EXPECT_EQ(handle_tools_call(store_, unknown)["content"][0]["text"], "unknown tool: no_such_tool");
  EXPECT_EQ(handle_tools_call(store_, Json::object())["content"][0]["text"], "unknown tool: ");
  EXPECT_EQ(handle_tools_call(store_, {{"name", 5}})["content"][0]["text"], "unknown tool: ");
  EXPECT_EQ(handle_tools_call(store_, "search_meetings")["content"][0]["text"], "unknown tool: ");
  for (const char* tool : {"get_meeting_notes", "get_transcript"}) {
    EXPECT_EQ(error(tool), "meeting_id is required");
    EXPECT_EQ(error(tool, {{"meeting_id", 42}}), "meeting_id is required");
    EXPECT_EQ(handle_tools_call(store_, {{"name", tool}, {"arguments", "m1"}})["content"][0]["text"],
              "meeting_id is required");
  }
}

TEST_F(McpStoreTest, IntegerArgumentsCountOnlyAsSigned64BitIntegers) {
  for (int i = 0; i < 60; ++i) {
    meeting({.id = fmt::format("m{:02}", i), .title = fmt::format("定例 {}", i), .date = fmt::format("2025-01-01T00:{:02}:00+00:00", i)});
  }
  struct Case {
    Json limit;
    size_t hits;
  };
  const Case cases[] = {
      {nullptr, 20}, {20.0, 20}, {"10", 20}, {2.5, 20}, {Json::parse("18446744073709551615"), 20},
      {-3, 1},       {0, 1},     {7, 7},     {500, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value("search_meetings", {{"query", "定例"}, {"limit", c.limit}}).size(), c.hits) << c.limit.dump();
  }
  EXPECT_EQ(value("search_meetings", {{"query", "定例"}}).size(), 20u);  // absent
}

TEST_F(McpStoreTest, AToolFailureIsAResultNotAProtocolError) {
  exec("DROP TABLE calendar_events_cache");
  auto reply = handle_line(store_, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"search_calendar"}})");
  EXPECT_EQ(reply, R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"no such table: calendar_events_cache",)"
                   R"("type":"text"}],"isError":true}})");
}

// People, companies and action items are written as text directly, without
// a JSON value in between: each answer must be exactly the indented text of
// the value it reads back as (keys in byte order, empty lists as [], nulls,
// escapes, a replaced invalid byte). The same answers come from a store
// without the listing indexes, which the server never creates.
TEST_F(McpStoreTest, LongAnswersAreTheIndentedTextOfTheirValueWithOrWithoutTheListingIndexes) {
  meeting({.id = "m1", .title = "週次 \"定例\"\n二行目", .date = "2025-03-01T09:00:00+00:00", .duration_sec = 1800});
  meeting({.id = "m2", .date = "2025-03-02T09:00:00+00:00"});
  exec(R"(
    UPDATE meetings SET participants = '佐藤, Tanaka', attendee_emails = 'a@acme.example, b@gmail.com' WHERE id = 'm1';
    INSERT INTO entities (id, name, entity_type, role, aliases) VALUES
      ('c1', 'ACME "Inc"', 'company', NULL, '["エイ", "a\\b"]'),
      ('c2', 'ACME Empty', 'company', NULL, NULL),
      ('p1', '佐藤', 'person', '部長', '[]');
    INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('c1', 'm1'), ('c1', 'm2'), ('p1', 'm1');
    INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline, done, project,
      subtasks_json, scheduled_at) VALUES
      ('i1', 'm1', '週次', '佐藤', '見積\tを送る', '2025-03-07', 1, 'P', '[{"title":"下書き","done":true},{"title":"送付","done":false}]',
       '2025-03-05T10:00:00+00:00'),
      ('i2', 'm2', '', 'Tanaka', CAST(X'E8A68BE3' AS TEXT), NULL, 0, NULL, NULL, NULL);
  )");
  const std::vector<std::pair<std::string, Json>> calls = {
      {"find_companies", {{"query", "ACME"}}},
      {"find_profiles", {{"query", "%"}}},
      {"list_action_items", Json::object()},
      {"search_action_items", {{"query", "見"}}},
  };
  std::vector<std::string> indexed;
  for (const auto& [tool, arguments] : calls) {
    const std::string text = call(tool, arguments)["content"][0]["text"].get<std::string>();
    EXPECT_EQ(text, pretty_json(Json::parse(text))) << tool;
    indexed.push_back(text);
  }
  EXPECT_NE(indexed[0].find("\"domains\": []"), std::string::npos) << indexed[0];
  EXPECT_NE(indexed[2].find("\"subtasks\": [\n"), std::string::npos) << indexed[2];

  exec("DROP INDEX idx_meetings_summary; DROP INDEX idx_entity_mentions_meeting_entity;"
       "DROP INDEX idx_action_items_assignee; DROP INDEX idx_meetings_title;");
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(call(calls[i].first, calls[i].second)["content"][0]["text"], indexed[i]) << calls[i].first;
  }
}

}  // namespace
}  // namespace quil::mcp
