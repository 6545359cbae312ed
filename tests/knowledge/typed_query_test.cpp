// Every command that takes a typed query or question, called through the
// whole application: what it does with a query of megabytes, with a full
// thousand characters of one-letter words, and with the punctuation and
// operator words people type.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_fixture.hpp"
#include "knowledge/ask.hpp"
#include "llm/gemini.hpp"
#include "llm/runtime.hpp"
#include "rag/commands.hpp"
#include "rag/search_library.hpp"
#include "support/fake_http_server.hpp"
#include "support/embedding_fake.hpp"
#include "support/fake_llm_services.hpp"
#include "util/utf8.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::exec;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::insert_meeting_row;
using shell::Reply;

constexpr std::string_view kModelAnswer = "記録に基づく回答です。";

// What the memo, its meeting's transcript and minutes say: the punctuation
// and operator words of the queries below, as plain text.
constexpr std::string_view kMemoText =
    "会議メモ: 予算は承認されましたか? \"見積もり\" の件は *重要* で -削除- 予定。NEAR(承認) の表記 (来期) "
    "予算 OR 承認 title:案 ^先頭 予算（来期）は、承認済み？「はい」。";

class TypedQueries : public app::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    gemini_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
               FakeResponse{.body = quil::testing::gemini_reply(nlohmann::json::array({{{"text", kModelAnswer}}}))});
    auto model = std::make_shared<llm::GeminiClient>("k", "gemini-2.5-flash", gemini_.url(), http::client(30));
    app_.manage_new<llm::AppRuntime>(llm::AppRuntime{
        .db_path = (data_.path() / db::kDbFileName).string(),
        .llm_registry = std::make_shared<const llm::LlmRegistry>(*llm::LlmRegistry::from_providers(model, model))});
    app_.manage_new<AskModels>(AskModels{[model]() -> std::optional<AnswerWriter> {
      return [model](std::string_view system, std::string_view user, uint32_t max_tokens,
                     const AnswerDelta&) -> std::expected<std::string, std::string> {
        auto text = model->generate_text(system, user, max_tokens);
        if (!text) return std::unexpected(text.error().message());
        return std::move(*text);
      };
    }});
    app_.manage_new<rag::SearchModels>(rag::SearchModels{
        .embedder = [this]() -> std::optional<rag::Embedder> { return rag::gemini_embedder(embeddings_); },
        .reranker = []() -> std::optional<rag::JsonCompletion> { return std::nullopt; }});

    auto c = conn();
    insert_meeting_row(c, {.id = "m1", .title = "予算会議", .date = rag::days_ago(1)});
    ASSERT_TRUE(c.execute("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                          "VALUES ('m1', 'A', 12, 15, ?1)",
                          kMemoText));
    auto uploaded = call("upload_document", {{"filename", "memo.txt"}, {"content", kMemoText}});
    ASSERT_TRUE(uploaded) << uploaded.error();
  }

  FakeHttpServer gemini_;
  quil::testing::FakeEmbeddingService embeddings_;
};

// Each free-text command with its query placed in its arguments.
struct QueryCommand {
  const char* name;
  std::function<nlohmann::json(const std::string&)> args;
};

const QueryCommand kQueryCommands[] = {
    {"search", [](const std::string& q) { return nlohmann::json{{"query", q}}; }},
    {"search_for_meeting", [](const std::string& q) { return nlohmann::json{{"meetingId", "m1"}, {"query", q}}; }},
    {"search_knowledge", [](const std::string& q) { return nlohmann::json{{"query", q}}; }},
    {"ask_question", [](const std::string& q) { return nlohmann::json{{"question", q}}; }},
    {"agent_smart_search", [](const std::string& q) { return nlohmann::json{{"userId", "u1"}, {"query", q}}; }},
    {"ask_quil", [](const std::string& q) { return nlohmann::json{{"query", q}, {"history", nlohmann::json::array()}}; }},
    {"rag_hybrid_search", [](const std::string& q) { return nlohmann::json{{"query", q}}; }},
    {"team_search", [](const std::string& q) { return nlohmann::json{{"workspaceId", "ws1"}, {"query", q}}; }},
    {"ask_quil_team",
     [](const std::string& q) {
       return nlohmann::json{{"workspaceId", "ws1"}, {"query", q}, {"history", nlohmann::json::array()}};
     }},
};

// 500 distinct one-letter words: 999 characters.
std::string one_letter_words() {
  std::string out;
  for (char32_t i = 0; i < 500; ++i) {
    if (i > 0) out += ' ';
    util::append_utf8(out, U'\u4E00' + i);
  }
  return out;
}

TEST_F(TypedQueries, AnOverlongQueryIsRefusedByEveryCommandAndAFullThousandCharactersIsServed) {
  const std::string huge(1'000'000, 'a');
  const std::string words = one_letter_words();
  ASSERT_EQ(util::utf8_length(words), 999u);
  const std::string words_over = words + " ab";
  for (const QueryCommand& command : kQueryCommands) {
    SCOPED_TRACE(command.name);
    // The query the user typed is refused as such, whichever command it went to.
    EXPECT_EQ(call(command.name, command.args(huge)),
              Reply(std::unexpected(CommandError{ErrorKind::InvalidInput,
                                                 "Search query too long: 1000000 characters, at most 1000 are accepted"})));
    EXPECT_EQ(call(command.name, command.args(words_over)),
              Reply(std::unexpected(CommandError{ErrorKind::InvalidInput,
                                                 "Search query too long: 1002 characters, at most 1000 are accepted"})));
    auto served = call(command.name, command.args(words));
    // The team's commands need a signed-in account; the rest answer.
    if (std::string_view(command.name).starts_with("team_") || std::string_view(command.name) == "ask_quil_team") {
      ASSERT_FALSE(served);
      EXPECT_EQ(served.error().text().find("Search query too long"), std::string::npos) << served.error().text();
    } else {
      EXPECT_TRUE(served) << served.error();
    }
  }
  // Nothing was sent to a model or the embedding service for a refused query.
  for (const auto& request : embeddings_.requests()) EXPECT_LT(request.body.size(), 10'000u);
  for (const auto& request : gemini_.requests()) EXPECT_LT(request.body.size(), 20'000u);
  // The store is as usable as before: found, and written to.
  auto found = call("search_knowledge", {{"query", "見積もり"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
  EXPECT_TRUE(call("update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "予算会議（改）"}}));
}

TEST_F(TypedQueries, PunctuationQuotesAndOperatorWordsFindTheirLiteralText) {
  const std::string queries[] = {
      "予算は承認されましたか?", "\"見積もり\" の件", "*重要*", "-削除-", "NEAR(承認)", "(来期)", "会議メモ:",
      "予算 OR 承認", "title:案", "^先頭", "予算（来期）は、承認済み？「はい」。", "\"予算 OR 承認\"",
  };
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    auto hits = call("search", {{"query", query}});
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u) << hits->dump();
    EXPECT_EQ((*hits)[0]["meeting_id"], "m1");
    auto in_meeting = call("search_for_meeting", {{"meetingId", "m1"}, {"query", query}});
    ASSERT_TRUE(in_meeting) << in_meeting.error();
    EXPECT_EQ(in_meeting->size(), 1u);
    auto entries = call("search_knowledge", {{"query", query}});
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0]["title"], "memo.txt");
    auto context = call("ask_question", {{"question", query}});
    ASSERT_TRUE(context) << context.error();
    EXPECT_NE(context->get<std::string>().find("] memo.txt ("), std::string::npos);
    auto smart = call("agent_smart_search", {{"userId", "u1"}, {"query", query}});
    ASSERT_TRUE(smart) << smart.error();
    EXPECT_EQ((*smart)["answer"], kModelAnswer);
    ASSERT_EQ((*smart)["citations"].size(), 1u);
    EXPECT_EQ((*smart)["citations"][0]["title"], "memo.txt");
  }
}

std::string repeated_text(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(TypedQueries, AskRefusesOverlongEntityNamesAndHistoryTurns) {
  const nlohmann::json ask = {{"query", "予算"}, {"history", nlohmann::json::array()}};
  const nlohmann::json team = {{"workspaceId", "ws1"}, {"query", "予算"}, {"history", nlohmann::json::array()}};
  const std::string huge(1'000'000, 'a');
  const std::string answer_over = repeated_text("あ", kAskMaxTurnChars + 1);
  struct Case {
    const char* command;
    const char* key;
    nlohmann::json value;
    std::string error;
  };
  const Case cases[] = {
      {"ask_quil", "entityNames", {"佐藤", huge},
       "Entity name too long: 1000000 characters, at most 1000 are accepted"},
      {"ask_quil", "entityNames", {repeated_text("あ", 1001)},
       "Entity name too long: 1001 characters, at most 1000 are accepted"},
      {"ask_quil", "history", {{{"role", "user"}, {"content", "前の質問"}}, {{"role", "assistant"}, {"content", answer_over}}},
       "invalid args `history` for command `ask_quil`: turn 1: content too long: 30721 characters, at most 30720 are "
       "accepted"},
      {"ask_quil_team", "history", {{{"role", "user"}, {"content", "前の質問"}}, {{"role", "assistant"}, {"content", answer_over}}},
       "invalid args `history` for command `ask_quil_team`: turn 1: content too long: 30721 characters, at most 30720 "
       "are accepted"},
      {"ask_quil", "history", nlohmann::json::array({nlohmann::json::array({"user", huge + huge})}),
       "invalid args `history` for command `ask_quil`: turn 0: content too long: 2000000 characters, at most 30720 are "
       "accepted"},
      {"ask_quil_team", "history", nlohmann::json::array({nlohmann::json::array({"user", huge + huge})}),
       "invalid args `history` for command `ask_quil_team`: turn 0: content too long: 2000000 characters, at most 30720 "
       "are accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key);
    nlohmann::json args = std::string_view(c.command) == "ask_quil" ? ask : team;
    args[c.key] = c.value;
    EXPECT_EQ(call(c.command, args), Reply(std::unexpected(CommandError{ErrorKind::InvalidInput, c.error})));
  }
  EXPECT_TRUE(gemini_.requests().empty());

  // A name of a full thousand characters is looked up like any other.
  nlohmann::json named = ask;
  named["entityNames"] = {repeated_text("あ", 1000)};
  auto served = call("ask_quil", named);
  EXPECT_TRUE(served) << served.error();
}

// The page sends its whole conversation; the question is answered from the
// last six turns, and what came before them is neither read nor refused.
TEST_F(TypedQueries, AskReadsOnlyTheLastSixTurnsOfALongConversation) {
  nlohmann::json history = nlohmann::json::array();
  history.push_back(5);                                                             // not a turn at all
  history.push_back({{"role", "assistant"}, {"content", std::string(40'000, 'x')}});  // over the bound
  for (int i = 2; i < 1000; ++i) {
    const bool mine = i % 2 == 0;
    // The last answer is as long as a turn may be.
    std::string content = i == 999 ? std::string(kAskMaxTurnChars, 'y') : fmt::format("turn-{}", i);
    history.push_back({{"role", mine ? "user" : "assistant"}, {"content", std::move(content)}});
  }
  auto c = conn();
  exec(c, "INSERT INTO notes (id, meeting_id, summary) VALUES ('n1', 'm1', '予算を承認した。')");
  auto answer = call("ask_quil", {{"query", "予算は?"}, {"meetingId", "m1"}, {"history", history}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["answer"], kModelAnswer);
  ASSERT_EQ(gemini_.requests().size(), 1u);
  const std::string prompt = gemini_.requests()[0].body;
  for (int i = 994; i < 999; ++i) EXPECT_NE(prompt.find(fmt::format("turn-{}\\n", i)), std::string::npos) << i;
  EXPECT_EQ(prompt.find("turn-993"), std::string::npos);
  EXPECT_NE(prompt.find(std::string(kAskMaxTurnChars, 'y')), std::string::npos);
  EXPECT_EQ(prompt.find("xxxxxxxxxx"), std::string::npos);

  auto team = call("ask_quil_team", {{"workspaceId", "ws1"}, {"query", "予算"}, {"history", history}});
  ASSERT_FALSE(team);  // no signed-in account here
  EXPECT_EQ(team.error().text().find("history"), std::string::npos) << team.error().text();
}

}  // namespace
}  // namespace quil::knowledge
