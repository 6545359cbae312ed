#include "knowledge/ask.hpp"

#include <gtest/gtest.h>

#include "knowledge/ask_commands.hpp"
#include "llm/gemini.hpp"
#include "rag/commands.hpp"
#include "rag/search_library.hpp"
#include "shell/core.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/sql.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::exec;
using quil::testing::FakeEmbeddingService;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

constexpr std::string_view kStreamPath = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

// Gemini's streamed answer: one server-sent event per piece, each written
// to the wire on its own; thought parts are sent too and must be skipped.
FakeResponse streamed_answer(const std::vector<std::string>& pieces) {
  FakeResponse out{.content_type = "text/event-stream"};
  out.chunks.push_back("data: " +
                       nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", "考え中"}, {"thought", true}}}}}}}}}}
                           .dump() +
                       "\r\n\r\n");
  for (const std::string& piece : pieces) {
    out.chunks.push_back(
        "data: " + nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", piece}}}}}}}}}}.dump() + "\r\n\r\n");
  }
  return out;
}

AnswerWriter gemini_writer(const FakeHttpServer& fake) {
  auto client = std::make_shared<llm::GeminiClient>("gen-secret-key", "gemini-2.5-flash", fake.url(), http::client(5));
  return [client](std::string_view system, std::string_view user, uint32_t max_tokens,
                  const AnswerDelta& on_delta) -> std::expected<std::string, std::string> {
    auto text = client->stream_text(system, user, max_tokens, on_delta);
    if (!text) return std::unexpected(text.error().message());
    return std::move(*text);
  };
}

// The request the model got: system prompt, user message, token cap.
struct SentPrompt {
  std::string system, user;
  uint32_t max_tokens = 0;
};
SentPrompt sent(const FakeHttpServer& fake) {
  auto requests = fake.requests();
  if (requests.empty()) return {};
  auto body = nlohmann::json::parse(requests.back().body);
  return {body["system_instruction"]["parts"][0]["text"], body["contents"][0]["parts"][0]["text"],
          body["generation_config"]["max_output_tokens"]};
}

class Ask : public ::testing::Test {
 protected:
  void SetUp() override {
    register_ask_commands(table_);
    app_.manage_new<db::DbState>(lib_.fresh());
    gemini_.on("POST", std::string(kStreamPath), streamed_answer({"予算は", "承認されました。"}));
    app_.manage_new<rag::SearchModels>(rag::SearchModels{
        .embedder = [this]() -> std::optional<rag::Embedder> { return rag::gemini_embedder(embeddings_); },
        .reranker = []() -> std::optional<rag::JsonCompletion> { return std::nullopt; }});
    app_.manage_new<AskModels>(AskModels{[this]() -> std::optional<AnswerWriter> { return gemini_writer(gemini_); }});
  }
  Reply call(nlohmann::json args) {
    CallContext context(app_, "ask_quil", args);
    try {
      return table_.find("ask_quil")->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  OrderedJson ask(nlohmann::json args) {
    if (!args.contains("history")) args["history"] = nlohmann::json::array();
    auto reply = call(std::move(args));
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(OrderedJson());
  }
  void segment(std::string_view meeting_id, double start_sec, std::string_view text) {
    auto done = lib_.conn().execute(
        "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES (?1, 'A', ?2, ?3, ?4)", meeting_id,
        start_sec, start_sec + 3, text);
    ASSERT_TRUE(done) << done.error().message();
  }
  // The citation of meeting_id in an answer, or null.
  static OrderedJson citation_of(const OrderedJson& answer, std::string_view meeting_id) {
    for (const OrderedJson& c : answer["citations"]) {
      if (c["meeting_id"] == meeting_id) return c;
    }
    return nullptr;
  }

  rag::SearchLibrary lib_;
  FakeEmbeddingService embeddings_;
  FakeHttpServer gemini_;
  shell::App app_;
  CommandTable table_;
};

TEST_F(Ask, LibraryAnswerCitesEachMeetingAtTheSegmentThatMatchesTheQuestion) {
  lib_.add("budget", "予算会議", "来期の予算の承認について議論した", {"予算の承認は役員会で行う"});
  lib_.add("hiring", "採用定例", "候補者の評価を共有した");
  segment("budget", 3, "本日の議題を確認します");
  segment("budget", 42.5, "予算の承認は来週の役員会です");
  segment("hiring", 7.25, "候補者の評価を共有します");
  lib_.backfill(embeddings_);

  OrderedJson answer = ask({{"query", "予算の承認"}});
  EXPECT_EQ(answer["answer"], "予算は承認されました。");
  ASSERT_FALSE(answer["citations"].empty());
  const OrderedJson& first = answer["citations"][0];
  EXPECT_EQ(first["meeting_id"], "budget");
  EXPECT_EQ(first["title"], "予算会議");
  EXPECT_TRUE(first["date"].is_string());
  EXPECT_EQ(first["time_offset_sec"], 42.5);
  for (const OrderedJson& c : answer["citations"]) {
    if (c["meeting_id"] != "budget") {
      EXPECT_TRUE(c["time_offset_sec"].is_null()) << c.dump();
    }
  }

  SentPrompt prompt = sent(gemini_);
  EXPECT_EQ(prompt.system, kLibraryAskSystemPrompt);
  EXPECT_EQ(prompt.max_tokens, kAskMaxOutputTokens);
  EXPECT_TRUE(prompt.user.starts_with("## これまでの会話\n（なし）\n\n## 参照できる議事録（これだけを根拠にする）\n[出典1] 予算会議 ("))
      << prompt.user;
  EXPECT_TRUE(prompt.user.ends_with("\n\n\n## 質問\n予算の承認")) << prompt.user;
}

TEST_F(Ask, ThreeHitsGiveThreeNumberedExcerptsAndCitationsInTheSameOrder) {
  lib_.add("a", "予算会議A", "来期の予算案を確認した");
  lib_.add("b", "予算会議B", "来期の予算案の修正");
  lib_.add("c", "予算会議C", "来期の予算案を承認");
  lib_.add("d", "採用定例", "候補者の評価");
  lib_.backfill(embeddings_);

  OrderedJson answer = ask({{"query", "来期の予算案"}});
  ASSERT_EQ(answer["citations"].size(), 3u) << answer.dump();
  const std::string user = sent(gemini_).user;
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const OrderedJson& c = answer["citations"][i];
    const std::string head = fmt::format("[出典{}] {} ({})\n", i + 1, c["title"].get<std::string>(), c["date"].get<std::string>());
    size_t found = user.find(head, at);
    ASSERT_NE(found, std::string::npos) << head << "\n" << user;
    at = found + head.size();
  }
  EXPECT_EQ(user.find("[出典4]"), std::string::npos);
}

TEST_F(Ask, QuestionsWithQuestionMarksQuotesAndJapanesePunctuationKeepTheirOffsets) {
  const std::string questions[] = {
      "予算は承認されましたか?",
      "\"予算\"は承認された?",
      "予算（来期）は、承認済み？「はい」。",
      "予算 NEAR(承認 OR 否決) AND \"x\"?",
  };
  for (size_t i = 0; i < std::size(questions); ++i) {
    const std::string id = fmt::format("m{}", i);
    lib_.add(id, fmt::format("会議{}", i), questions[i]);
    segment(id, 1, "冒頭のあいさつ");
    segment(id, 10.0 + i, "先ほどの" + questions[i] + "という点です");
  }
  lib_.backfill(embeddings_);
  for (size_t i = 0; i < std::size(questions); ++i) {
    OrderedJson answer = ask({{"query", questions[i]}});
    OrderedJson cited = citation_of(answer, fmt::format("m{}", i));
    ASSERT_FALSE(cited.is_null()) << questions[i] << " " << answer.dump();
    EXPECT_EQ(cited["time_offset_sec"], 10.0 + i) << questions[i];
  }
}

TEST_F(Ask, OneMeetingAnswerRestsOnItsNotesAlone) {
  exec(lib_.conn(), "INSERT INTO meetings (id, title, date) VALUES ('m1', '週次定例', NULL)");
  exec(lib_.conn(),
       R"(INSERT INTO notes (id, meeting_id, summary, decisions, action_items, created_at) VALUES )"
       R"(('new', 'm1', '新しい要約', '[{"content":"A案を採用"},{"other":"x"},{"content":""}]', )"
       R"('[{"task":"見積もり","owner":"佐藤"},{"task":"議事録","owner":""},{"task":"","owner":"鈴木"}]', '2025-02-01 00:00:00'))");
  segment("m1", 5, "見積もりの件");

  OrderedJson answer = ask({{"query", "決定事項は?"}, {"meetingId", "m1"}, {"tagIds", {"ignored"}},
                            {"history", {{{"role", "user"}, {"content", "前の質問"}}, {"assistant", "前の答え"}}}});
  EXPECT_EQ(compact_json(answer), R"({"answer":"予算は承認されました。","citations":[)"
                                  R"({"meeting_id":"m1","title":"週次定例","date":null,"time_offset_sec":null}]})");
  SentPrompt prompt = sent(gemini_);
  EXPECT_EQ(prompt.system, kMeetingAskSystemPrompt);
  EXPECT_EQ(prompt.user,
            "## これまでの会話\nユーザー: 前の質問\nアシスタント: 前の答え\n\n\n"
            "## 参照できる議事録（これだけを根拠にする）\n"
            "【会議】週次定例 (日付不明)\n\n【要約】\n新しい要約\n\n"
            "【決定事項】\n- A案を採用\n\n"
            "【アクションアイテム】\n- 見積もり (担当: 佐藤)\n- 議事録\n\n"
            "\n## 質問\n決定事項は?");
}

TEST_F(Ask, DecisionsThatAreNoListGetNoSectionAndContentlessOnesAnEmptyOne) {
  struct Case {
    std::string decisions;
    std::string expected;  // what follows the summary
  } cases[] = {
      {"[]", "【アクションアイテム】"},
      {"not json", "【アクションアイテム】"},
      {R"({"content":"x"})", "【アクションアイテム】"},
      {R"([{"other":1}])", "【決定事項】\n\n【アクションアイテム】"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = fmt::format("d{}", i);
    auto done = lib_.conn().execute("INSERT INTO meetings (id, title, date) VALUES (?1, 't', '2025-03-01')", id);
    ASSERT_TRUE(done);
    done = lib_.conn().execute(
        "INSERT INTO notes (id, meeting_id, summary, decisions, action_items) VALUES (?1, ?1, 's', ?2, '[{\"task\":\"t\"}]')",
        id, cases[i].decisions);
    ASSERT_TRUE(done);
    ask({{"query", "q"}, {"meetingId", id}});
    EXPECT_NE(sent(gemini_).user.find("【要約】\ns\n\n" + cases[i].expected), std::string::npos)
        << cases[i].decisions << "\n" << sent(gemini_).user;
  }
}

TEST_F(Ask, FixedAnswersForBlankQuestionsMissingMeetingsAndMeetingsWithoutNotes) {
  exec(lib_.conn(), "INSERT INTO meetings (id, title, date) VALUES ('bare', NULL, '2025-03-01')");
  struct Case {
    nlohmann::json args;
    std::string expected;
  } cases[] = {
      {{{"query", " \n\t\xE3\x80\x80"}}, R"({"answer":"質問を入力してください。","citations":[]})"},
      {{{"query", "q"}, {"meetingId", "nope"}}, R"({"answer":"指定された会議が見つかりませんでした。","citations":[]})"},
      {{{"query", "q"}, {"meetingId", ""}}, R"({"answer":"指定された会議が見つかりませんでした。","citations":[]})"},
      {{{"query", "q"}, {"meetingId", "bare"}},
       R"({"answer":"この会議の議事録はまだ生成されていません。","citations":[{"meeting_id":"bare","title":"",)"
       R"("date":"2025-03-01","time_offset_sec":null}]})"},
      {{{"query", "q"}, {"tagIds", {"no-such-tag"}}}, R"({"answer":"関連する議事録が見つかりませんでした。","citations":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_json(ask(c.args)), c.expected) << c.args.dump();
  EXPECT_TRUE(gemini_.requests().empty());
}

TEST_F(Ask, ABlankQuestionNeedsNeitherKeyNorStoreButAnyOtherNeedsTheKey) {
  shell::App bare;
  auto memory = db::Connection::open(":memory:");
  ASSERT_TRUE(memory);
  bare.manage_new<db::DbState>(std::move(*memory));
  auto run = [&](shell::App& app, nlohmann::json args) -> Reply {
    CallContext context(app, "ask_quil", args);
    return table_.find("ask_quil")->handler(context);
  };
  auto blank = run(bare, {{"query", "  "}, {"history", nlohmann::json::array()}});
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ((*blank)["answer"], kAskEmptyQuestion);

  shell::App keyless;
  keyless.manage_new<db::DbState>(lib_.fresh());
  keyless.manage_new<AskModels>(AskModels{[]() -> std::optional<AnswerWriter> { return std::nullopt; }});
  auto one_meeting = run(keyless, {{"query", "q"}, {"meetingId", "m1"}, {"history", nlohmann::json::array()}});
  ASSERT_FALSE(one_meeting);
  EXPECT_EQ(one_meeting.error().text(), kAskNoGeminiKey);
  auto no_file = run(bare, {{"query", "q"}, {"history", nlohmann::json::array()}});
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().text(), "DB has no file path (in-memory?)");
}

TEST_F(Ask, AFailedModelCallIsAnErrorNamingTheModelsFailure) {
  exec(lib_.conn(), "INSERT INTO meetings (id, title) VALUES ('m1', '定例')");
  exec(lib_.conn(), "INSERT INTO notes (id, meeting_id, summary) VALUES ('n', 'm1', '要約')");
  gemini_.on("POST", std::string(kStreamPath),
             FakeResponse{.status = 500, .body = quil::testing::gemini_error(500, "backend exploded")});
  auto reply = call({{"query", "q"}, {"meetingId", "m1"}, {"history", nlohmann::json::array()}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("回答生成に失敗しました: api error 500")) << reply.error();
}

TEST_F(Ask, AnswerPiecesReachThePageAsTheyArrive) {
  exec(lib_.conn(), "INSERT INTO meetings (id, title) VALUES ('m1', '定例')");
  exec(lib_.conn(), "INSERT INTO notes (id, meeting_id, summary) VALUES ('n', 'm1', '要約')");
  gemini_.on("POST", std::string(kStreamPath), streamed_answer({"一つ目、", "二つ目、", "三つ目。"}));
  std::vector<std::string> pieces;
  app_.listen(std::string(kAskDeltaEvent), [&](const nlohmann::json& payload) {
    if (payload["requestId"] == "r-1") pieces.push_back(payload["text"]);
  });
  OrderedJson answer = ask({{"query", "q"}, {"meetingId", "m1"}, {"requestId", "r-1"}});
  EXPECT_EQ(answer["answer"], "一つ目、二つ目、三つ目。");
  EXPECT_EQ(pieces, (std::vector<std::string>{"一つ目、", "二つ目、", "三つ目。"}));
}

TEST_F(Ask, HistoryArrivesAsObjectsOrPairsAndABadTurnIsRefused) {
  auto objects = read_history(nlohmann::json::parse(R"([{"role":"user","content":"a","extra":1},["assistant","b"]])"));
  ASSERT_TRUE(objects) << objects.error();
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[1].role, "assistant");
  EXPECT_EQ((*objects)[1].content, "b");
  for (const char* bad : {R"([{"role":"user"}])", R"([["user"]])", R"([{"role":1,"content":"x"}])", R"({})"}) {
    EXPECT_FALSE(read_history(nlohmann::json::parse(bad))) << bad;
  }
  auto reply = call({{"query", "q"}, {"history", {{{"content", "x"}}}}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("invalid args `history` for command `ask_quil`")) << reply.error();
}

TEST(BuildPrompt, KeepsTheLastSixTurnsAndLabelsOnlyExactAssistantAsTheAssistant) {
  std::vector<ChatTurn> history;
  for (int i = 0; i < 10; ++i) history.push_back({i == 9 ? "Assistant" : (i % 2 ? "assistant" : "user"), fmt::format("t{}", i)});
  history[8].role = "model";
  EXPECT_EQ(build_prompt(history, "CTX\n", "質問?"),
            "## これまでの会話\nユーザー: t4\nアシスタント: t5\nユーザー: t6\nアシスタント: t7\nユーザー: t8\nユーザー: t9\n"
            "\n\n## 参照できる議事録（これだけを根拠にする）\nCTX\n\n## 質問\n質問?");
  EXPECT_EQ(build_prompt({}, "", "q"), "## これまでの会話\n（なし）\n\n## 参照できる議事録（これだけを根拠にする）\n\n## 質問\nq");
}

TEST_F(Ask, ScopeFollowsEntitiesAndTagsAndTheirIntersection) {
  exec(lib_.conn(),
       "INSERT INTO entities (id, name, entity_type) VALUES ('e1', '佐藤', 'person'), ('e2', '鈴木', 'person');"
       "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e1', 'a'), ('e1', 'b'), ('e2', 'c');"
       "INSERT INTO tags (id, name, created_at) VALUES ('t1', '営業', '2025-01-01');"
       "INSERT INTO meeting_tags (meeting_id, tag_id, created_at) VALUES ('b', 't1', '2025-01-01'), ('d', 't1', '2025-01-01')");
  using Ids = std::vector<std::string>;
  struct Case {
    Ids entity_ids, entity_names, tag_ids;
    std::optional<Ids> expected;
  } cases[] = {
      {{}, {}, {}, std::nullopt},
      {{}, {"誰でもない"}, {}, std::nullopt},
      {{"e1"}, {}, {}, Ids{"a", "b"}},
      {{}, {"鈴木"}, {}, Ids{"c"}},
      {{"e1"}, {"鈴木"}, {}, Ids{"a", "b", "c"}},
      {{}, {}, {"t1"}, Ids{"b", "d"}},
      {{"e1"}, {}, {"t1"}, Ids{"b"}},
      {{}, {}, {"t-none"}, Ids{}},
      {{"e-none"}, {}, {}, Ids{}},
  };
  for (const Case& c : cases) {
    auto scope = resolve_ask_scope_meeting_ids(lib_.conn(), c.entity_ids, c.entity_names, c.tag_ids);
    if (scope) std::ranges::sort(*scope);
    EXPECT_EQ(scope, c.expected);
  }
}

}  // namespace
}  // namespace quil::knowledge
