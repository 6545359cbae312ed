#include <gtest/gtest.h>

#include "llm/sonnet.hpp"
#include "rag/hybrid.hpp"
#include "search_library.hpp"
#include "support/fake_llm_services.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"

namespace quil::rag {
namespace {

using quil::testing::FakeEmbeddingService;
using quil::testing::LogCapture;

// The fixture library: one meeting matched only by keyword (its notes came
// after the back-fill, so it has no embedding), one only by meaning (the
// words are in its decisions, which the embedding covers and the keyword
// index does not) and one unrelated.
class HybridSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add("meaning", "開発定例", "リリース日程の確認", {"コスト削減の施策を採用する"});
    lib_.add("other", "採用面接", "候補者の評価を共有した");
    lib_.backfill(gemini_);
    lib_.add("keyword", "予算会議", "来期のコスト削減の施策を検討した");
  }

  std::vector<RagResult> search(std::string_view query, const JsonCompletion* rerank = nullptr,
                                SearchScope scope = {}) {
    auto hits = hybrid_search(lib_.fresh(), gemini_embedder(gemini_), query, rerank, scope);
    EXPECT_TRUE(hits);
    return hits ? *hits : std::vector<RagResult>{};
  }

  SearchLibrary lib_;
  FakeEmbeddingService gemini_;
};

const RagResult* hit_of(const std::vector<RagResult>& hits, std::string_view id) {
  for (const RagResult& h : hits) {
    if (h.candidate.meeting_id == id) return &h;
  }
  return nullptr;
}

TEST_F(HybridSearch, FindsAKeywordOnlyHitAndAMeaningOnlyHit) {
  auto hits = search("コスト削減の施策");
  ASSERT_GE(hits.size(), 2u);
  const RagResult* keyword = hit_of(hits, "keyword");
  const RagResult* meaning = hit_of(hits, "meaning");
  ASSERT_NE(keyword, nullptr);
  ASSERT_NE(meaning, nullptr);
  EXPECT_LT(keyword->candidate.bm25_score, 0.0f);
  EXPECT_EQ(keyword->candidate.cosine_score, 0.0f);
  EXPECT_EQ(keyword->candidate.hybrid_score, 0.25f);  // the only keyword hit: half of 0.5
  EXPECT_EQ(meaning->candidate.bm25_score, 0.0f);
  EXPECT_GT(meaning->candidate.cosine_score, 0.2f);
  EXPECT_EQ(meaning->candidate.hybrid_score, meaning->candidate.cosine_score * 0.5f);
  EXPECT_EQ(meaning->candidate.excerpt, "リリース日程の確認");
  EXPECT_EQ(meaning->candidate.title, "開発定例");
  // The meaning hit outranks the unrelated meeting.
  const RagResult* other = hit_of(hits, "other");
  if (other != nullptr) {
    EXPECT_GT(meaning->candidate.hybrid_score, other->candidate.hybrid_score);
  }
  EXPECT_EQ(gemini_.texts().back(), "コスト削減の施策");
}

TEST_F(HybridSearch, AMeetingNoNearerThanUnrelatedIsNotFoundByMeaning) {
  // A stored vector of no length (as a broken model may answer) is at no
  // angle to anything: the meeting, matching no keyword, is no hit.
  quil::testing::exec(lib_.conn(), "UPDATE minutes_embeddings SET embedding = zeroblob(768 * 4) WHERE meeting_id = 'other'");
  auto hits = search("コスト削減の施策");
  ASSERT_NE(hit_of(hits, "meaning"), nullptr);
  EXPECT_EQ(hit_of(hits, "other"), nullptr);
  for (const RagResult& h : hits) {
    EXPECT_TRUE(h.candidate.bm25_score < 0.0f || h.candidate.cosine_score > 0.0f) << h.candidate.meeting_id;
  }
}

TEST_F(HybridSearch, TrashedMeetingsLeaveTheResultsAndRestoredOnesReturn) {
  lib_.trash("meaning");
  lib_.trash("keyword");
  auto ids = lib_.search_ids(gemini_, "コスト削減の施策");
  EXPECT_EQ(std::ranges::count(ids, "meaning") + std::ranges::count(ids, "keyword"), 0);
  lib_.restore("meaning");
  lib_.restore("keyword");
  ids = lib_.search_ids(gemini_, "コスト削減の施策");
  EXPECT_EQ(std::ranges::count(ids, "meaning") + std::ranges::count(ids, "keyword"), 2);
}

TEST_F(HybridSearch, NotesStoredAgainMoveTheKeywordHit) {
  lib_.save_notes("keyword", "採用計画の見直し", {});
  auto ids = lib_.search_ids(gemini_, "コスト削減の施策");
  EXPECT_EQ(std::ranges::count(ids, "keyword"), 0);
}

TEST_F(HybridSearch, WithoutTheEmbeddingServiceRanksByKeywordAlone) {
  struct Case {
    const char* name;
    std::function<void(FakeEmbeddingService&)> break_it;
  };
  const Case cases[] = {
      {"rate limited", [](FakeEmbeddingService& f) { f.fail_with(429); }},
      {"server error", [](FakeEmbeddingService& f) { f.fail_with(500); }},
      {"wrong dimensions", [](FakeEmbeddingService& f) { f.answer_dims(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it(gemini_);
    LogCapture log("quil::rag");
    auto hits = search("コスト削減の施策");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].candidate.meeting_id, "keyword");
    EXPECT_EQ(hits[0].candidate.hybrid_score, 0.25f);
    EXPECT_TRUE(log.contains("warning [rag/hybrid] embed_text failed (compute_embedding failed: ")) << log.text();
    EXPECT_FALSE(log.contains("embed-secret-key"));
    gemini_.fail_with(std::nullopt);
    gemini_.answer_dims(768);
  }
}

TEST_F(HybridSearch, TypedTextNeverReachesFts5AsSyntax) {
  // Each would be an FTS5 syntax error, a column filter or an operator if
  // it went in as typed; quoted, each is searched as text.
  for (std::string_view query : {"コスト削減の\"施策", "content: コスト削減", "コスト削減 AND OR NOT", "NEAR( コスト削減 )",
                                 "コスト削減\" OR \"x", "コスト削減 *", "\"\"\" コスト削減 -"}) {
    SCOPED_TRACE(query);
    LogCapture log("quil::rag");
    auto hits = search(query);
    EXPECT_FALSE(log.contains("BM25 query failed")) << log.text();
    EXPECT_NE(hit_of(hits, "keyword"), nullptr);
  }
}

TEST(FtsQuery, QuotesTheFirstTwelveTermsOfTwoOrMoreCharacters) {
  EXPECT_EQ(build_fts_query("予算 a 承認\u3000会議"), "\"予算\" OR \"承認\" OR \"会議\"");
  EXPECT_EQ(build_fts_query("a\"b \"\""), "\"ab\" OR \"\"");
  EXPECT_EQ(build_fts_query("a b c"), "");
  std::string thirteen;
  for (int i = 10; i < 23; ++i) thirteen += std::to_string(i) + " ";
  EXPECT_EQ(build_fts_query(thirteen).find("\"22\""), std::string::npos);
  EXPECT_NE(build_fts_query(thirteen).find("\"21\""), std::string::npos);
}

TEST_F(HybridSearch, ScopeAndAgeLimitNarrowBothRankings) {
  lib_.add("ancient", "コスト削減の施策", "古い会議", {}, 40);
  lib_.backfill(gemini_);
  EXPECT_TRUE(lib_.search_ids(gemini_, "コスト削減の施策", {.meeting_ids = std::vector<std::string>{}}).empty());
  EXPECT_EQ(lib_.search_ids(gemini_, "コスト削減の施策", {.meeting_ids = std::vector<std::string>{"meaning"}}),
            std::vector<std::string>{"meaning"});
  auto recent = lib_.search_ids(gemini_, "コスト削減の施策", {.since_days = 30});
  EXPECT_EQ(std::ranges::count(recent, "ancient"), 0);
  auto all = lib_.search_ids(gemini_, "コスト削減の施策");
  EXPECT_EQ(std::ranges::count(all, "ancient"), 1);
}

TEST_F(HybridSearch, AMeetingEmbeddedAfterASearchIsFoundByTheNext) {
  EXPECT_EQ(std::ranges::count(lib_.search_ids(gemini_, "採用計画の見直し"), "late"), 0);
  lib_.add("late", "人事", "四半期の振り返り", {"採用計画の見直しを決めた"});
  lib_.backfill(gemini_);
  EXPECT_EQ(std::ranges::count(lib_.search_ids(gemini_, "採用計画の見直し"), "late"), 1);
}

TEST_F(HybridSearch, ACorruptStoredEmbeddingIsSkippedWithAWarning) {
  quil::testing::exec(lib_.conn(), "UPDATE minutes_embeddings SET embedding = zeroblob(3068) WHERE meeting_id = 'meaning'");
  LogCapture log("quil::rag");
  auto hits = search("コスト削減の施策");
  EXPECT_TRUE(log.has("warning [rag/hybrid] corrupt embedding blob for meaning: 3068 bytes (expected 3072)")) << log.text();
  EXPECT_EQ(hit_of(hits, "meaning"), nullptr);
  EXPECT_NE(hit_of(hits, "keyword"), nullptr);
}

TEST_F(HybridSearch, AnEmptyQueryReadsNothingAndCallsNoService) {
  EXPECT_TRUE(search(" \u3000 ").empty());
  EXPECT_TRUE(gemini_.texts().size() == 2u);  // the back-fill's two
}

TEST_F(HybridSearch, TheRerankModelChoosesAndExplainsThroughTheMessagesApi) {
  quil::testing::FakeHttpServer anthropic;
  anthropic.on("POST", "/v1/messages",
               quil::testing::FakeResponse{.body = quil::testing::anthropic_text_reply(
                                               R"({"results":[{"id":"meaning","reason":"決定事項が一致"}]})")});
  llm::SonnetClient sonnet(llm::AnthropicDirect{"rerank-key"}, "claude", anthropic.url(), http::client(5),
                           http::client(5));
  JsonCompletion rerank = [&](std::string_view system, std::string_view user) { return sonnet.complete_json(system, user); };
  auto hits = search("コスト削減の施策", &rerank);
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(hits[0].candidate.meeting_id, "meaning");
  EXPECT_EQ(hits[0].relevance_reason, "決定事項が一致");
  EXPECT_EQ(hits[1].relevance_reason, std::nullopt);
  const std::string sent = anthropic.requests().at(0).body;
  EXPECT_NE(sent.find("Query: コスト削減の施策\\n\\nCandidates:\\n[\\n  {\\n    \\\"date\\\": "), std::string::npos) << sent;

  const OrderedJson shown = to_json(hits[0]);
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"meeting_id", "title", "date", "excerpt", "bm25_score", "cosine_score",
                                            "hybrid_score", "relevance_reason", "chunk_position"}));
  EXPECT_EQ(shown["chunk_position"], 0);
}

// sonnet_rerank's guard, answer by answer, over five offered candidates.
TEST(SonnetRerank, KeepsOfferedIdsOnceInTheModelsOrderAndTopsUpFromTheHybridOrder) {
  std::vector<Candidate> offered;
  for (const char* id : {"a", "b", "c", "d", "e"}) offered.push_back(Candidate{.meeting_id = id});
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  };
  using R = std::optional<std::string>;
  const Case cases[] = {
      {"empty results", R"({"results":[]})", {{"a", {}}, {"b", {}}, {"c", {}}}},
      {"four named", R"({"results":[{"id":"d","reason":"1"},{"id":"c","reason":"2"},{"id":"b","reason":"3"},{"id":"a","reason":"4"}]})",
       {{"d", R("1")}, {"c", R("2")}, {"b", R("3")}}},
      {"unknown id", R"({"results":[{"id":"zz","reason":"x"}]})", {{"a", {}}, {"b", {}}, {"c", {}}}},
      {"third only", R"({"results":[{"id":"c","reason":"r"}]})", {{"c", R("r")}, {"a", {}}, {"b", {}}}},
      {"repeats", R"({"results":[{"id":"c","reason":"r"},{"id":"c","reason":"again"},{"id":"d"}]})",
       {{"c", R("r")}, {"d", {}}, {"a", {}}}},
      {"reasons of other kinds", R"({"results":[{"id":"b"},{"id":"c","reason":5},{"id":"d","reason":""}]})",
       {{"b", {}}, {"c", {}}, {"d", R("")}}},
      {"non-objects and non-string ids", R"({"results":[1,"a",null,[],{"id":5},{"id":"e","reason":"r"}]})",
       {{"e", R("r")}, {"a", {}}, {"b", {}}}},
      {"case differs", R"({"results":[{"id":"A","reason":"r"}]})", {{"a", {}}, {"b", {}}, {"c", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonCompletion model = [&](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
      return nlohmann::json::parse(c.answer);
    };
    auto ranked = sonnet_rerank(model, "q", offered);
    ASSERT_TRUE(ranked) << ranked.error();
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const auto& r : *ranked) got.emplace_back(r.candidate.meeting_id, r.reason);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SonnetRerank, AnAnswerWithoutAResultsArrayOrAFailedCallIsAnError) {
  const std::vector<Candidate> offered = {Candidate{.meeting_id = "a"}};
  for (const char* answer : {"[]", R"({"result":[]})", R"({"results":{}})", "\"text\""}) {
    SCOPED_TRACE(answer);
    JsonCompletion model = [&](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
      return nlohmann::json::parse(answer);
    };
    auto ranked = sonnet_rerank(model, "q", offered);
    ASSERT_FALSE(ranked);
    EXPECT_EQ(ranked.error(), "Sonnet rerank response missing 'results' array");
  }
  JsonCompletion failing = [](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
    return std::unexpected(std::string("HTTP 529"));
  };
  EXPECT_EQ(sonnet_rerank(failing, "q", offered).error(), "HTTP 529");
  int calls = 0;
  JsonCompletion counting = [&](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
    ++calls;
    return nlohmann::json::object();
  };
  EXPECT_TRUE(sonnet_rerank(counting, "q", {})->empty());
  EXPECT_EQ(calls, 0);
}

TEST(SonnetRerank, WithTwoCandidatesNeverAnswersMoreThanTwo) {
  const std::vector<Candidate> offered = {Candidate{.meeting_id = "a"}, Candidate{.meeting_id = "b"}};
  JsonCompletion model = [](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
    return nlohmann::json::parse(R"({"results":[{"id":"x"}]})");
  };
  EXPECT_EQ(sonnet_rerank(model, "q", offered)->size(), 2u);
}

TEST_F(HybridSearch, AFailedRerankFallsBackToTheHybridOrder) {
  JsonCompletion failing = [](std::string_view, std::string_view) -> std::expected<nlohmann::json, std::string> {
    return nlohmann::json::array();
  };
  LogCapture log("quil::rag");
  auto with = search("コスト削減の施策", &failing);
  auto without = search("コスト削減の施策");
  EXPECT_TRUE(log.has("warning [rag/hybrid] Sonnet rerank failed (Sonnet rerank response missing 'results' array); "
                      "falling back to hybrid_score order"))
      << log.text();
  ASSERT_EQ(with.size(), without.size());
  for (size_t i = 0; i < with.size(); ++i) {
    EXPECT_EQ(with[i].candidate.meeting_id, without[i].candidate.meeting_id);
    EXPECT_EQ(with[i].relevance_reason, std::nullopt);
  }
}

}  // namespace
}  // namespace quil::rag
