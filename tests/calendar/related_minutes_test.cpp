#include "calendar/related_minutes.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "http/client.hpp"
#include "llm/gemini.hpp"
#include "rag/minutes_index.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::calendar {
namespace {

using quil::testing::FakeResponse;

TEST(BuildFtsQuery, QuotesTheFirstTenTermsOfTwoOrMoreCharacters) {
  struct Case {
    std::string title, description, query;
  } cases[] = {
      {"予 算 会 議", "", ""},
      {"予算　会議", "", R"("予算" OR "会議")"},  // the ideographic space separates
      {R"(say"hi" "" x)", "", R"("sayhi" OR "")"},
      {"t01 t02 t03 t04 t05", "t06 t07 t08 t09 t10 t11 t12 t13 t14 t15",
       R"("t01" OR "t02" OR "t03" OR "t04" OR "t05" OR "t06" OR "t07" OR "t08" OR "t09" OR "t10")"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_fts_query(c.title, c.description), c.query) << c.title;
}

std::vector<unsigned char> related_stored_vector(const std::vector<float>& values) {
  std::vector<unsigned char> blob(values.size() * sizeof(float));
  std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

TEST(ComputeCosine, ScoresStoredVectorsAndRefusesOddBlobs) {
  std::vector<float> query(768, 0.25f);
  std::vector<float> half(768, 0.0f);
  for (size_t i = 0; i < 384; ++i) half[i] = 1.0f;
  quil::testing::LogCapture logs("quil::calendar");
  EXPECT_FLOAT_EQ(compute_cosine(query, related_stored_vector(std::vector<float>(768, 3.0f)), "m"), 1.0f);
  EXPECT_FLOAT_EQ(compute_cosine(query, related_stored_vector(std::vector<float>(768, -1.0f)), "m"), -1.0f);
  EXPECT_NEAR(compute_cosine(query, related_stored_vector(half), "m"), 0.70710678f, 1e-6);
  EXPECT_EQ(compute_cosine(query, related_stored_vector(std::vector<float>(768, 0.0f)), "m"), 0.0f);
  EXPECT_EQ(compute_cosine(std::nullopt, related_stored_vector(half), "m"), 0.0f);
  EXPECT_EQ(compute_cosine(query, std::nullopt, "m"), 0.0f);
  EXPECT_EQ(compute_cosine(query, std::vector<unsigned char>(100), "m-odd"), 0.0f);
  EXPECT_TRUE(logs.contains("[rag] corrupt embedding for m-odd: expected 3072 bytes, got 100"));
}

// Meetings of a real store whose minutes match "予算会議" more or less
// often (so their keyword order is known), with stored embeddings, and the
// Gemini fake answering the event's embedding.
class RelatedMinutesTest : public ::testing::Test {
 protected:
  void add(const std::string& id, int matches, std::optional<std::vector<float>> embedding,
           std::optional<std::string> date = util::now_rfc3339(), std::string summary = "要約",
           std::optional<std::string> deleted_at = std::nullopt) {
    quil::testing::insert_meeting_row(conn_, {.id = id, .title = "会議 " + id, .date = date, .deleted_at = deleted_at});
    quil::testing::exec(conn_, "INSERT INTO notes (id, meeting_id, summary) VALUES ('n-" + id + "', '" + id + "', '" +
                                   summary + "')");
    std::string content;
    for (int i = 0; i < 6; ++i) content += i < matches ? "予算会議の話。" : "別の話題です。";
    ASSERT_TRUE(rag::insert_minutes_fts(conn_, id, "会議", content));
    if (embedding) {
      auto blob = related_stored_vector(*embedding);
      auto stmt = conn_.prepare(
          "INSERT INTO minutes_embeddings (meeting_id, embedding, embedding_model, source_hash, created_at) "
          "VALUES (?1, ?2, 'gemini-embedding-001', 'h', 'now')");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind(1, id).bind(2, db::Blob(blob)).run());
    }
  }
  std::vector<std::string> search(bool enabled = true) {
    llm::GeminiClient gemini("gm-test", "gemini-2.5-flash", gemini_.url(), http::Client::build(10).value());
    TextEmbedder embed = [&gemini](std::string_view text) -> std::expected<std::vector<float>, std::string> {
      auto values = gemini.embed_text(text);
      if (!values) return std::unexpected(values.error().message());
      return *values;
    };
    auto refs = find_related_minutes(quil::testing::open_store(dir_.path()), "予算会議", "", enabled, embed);
    std::vector<std::string> ids;
    for (const auto& r : refs) ids.push_back(r.meeting_id);
    return ids;
  }
  size_t embed_requests() { return gemini_.requests().size(); }
  void embedding_answers(int status) {
    gemini_.on("POST", "/v1beta/models/gemini-embedding-001:embedContent",
               FakeResponse{.status = status,
                            .body = status == 200 ? quil::testing::gemini_embedding(768, 0.25)
                                                  : quil::testing::gemini_error(status, "down")});
  }

  quil::testing::TempDir dir_;
  db::Connection conn_ = quil::testing::open_store(dir_.path());
  quil::testing::FakeHttpServer gemini_;
};

TEST_F(RelatedMinutesTest, MeaningOrdersTheKeywordMatchesAndTheBestThreeAreKept) {
  std::vector<float> half(768, 0.0f);
  for (size_t i = 0; i < 384; ++i) half[i] = 1.0f;
  add("kw-1", 6, std::vector<float>(768, -1.0f));  // best keyword match, opposite meaning
  add("kw-2", 5, std::nullopt);                    // no embedding: cosine 0
  add("kw-3", 4, half);                            // cosine 0.71
  add("kw-4", 3, std::vector<float>(768, 2.0f));   // cosine 1
  add("old", 6, std::vector<float>(768, 2.0f), util::to_rfc3339(std::chrono::system_clock::now() - std::chrono::days(31)));
  add("trashed", 6, std::vector<float>(768, 2.0f), util::now_rfc3339(), "要約", "2025-01-01T00:00:00+00:00");
  embedding_answers(200);

  EXPECT_EQ(search(), (std::vector<std::string>{"kw-4", "kw-3", "kw-2"}));
  ASSERT_EQ(embed_requests(), 1u);
  EXPECT_NE(gemini_.requests()[0].body.find("予算会議 "), std::string::npos) << "title, a space, the description";

  embedding_answers(500);
  quil::testing::LogCapture logs("quil::calendar");
  EXPECT_EQ(search(), (std::vector<std::string>{"kw-1", "kw-2", "kw-3"})) << "keyword order when embedding fails";
  EXPECT_TRUE(logs.contains("[rag] embed_text failed ("));
  EXPECT_TRUE(logs.contains("); falling back to BM25 order"));
}

TEST_F(RelatedMinutesTest, NothingToSearchAsksNoEmbedding) {
  embedding_answers(200);
  EXPECT_TRUE(search().empty()) << "no candidate";
  add("kw-1", 6, std::nullopt);
  EXPECT_TRUE(search(/*enabled=*/false).empty());
  EXPECT_EQ(embed_requests(), 0u);
  EXPECT_EQ(search(), std::vector<std::string>{"kw-1"});
}

TEST_F(RelatedMinutesTest, CandidatesBecomeReferencesWithDatePlaceholderAndShortSummary) {
  add("undated", 6, std::nullopt, std::nullopt, std::string(500, 's'));
  add("dated", 5, std::nullopt);
  auto rows = fetch_candidates_with_embeddings(conn_, build_fts_query("予算会議", ""));
  ASSERT_TRUE(rows);
  // Without a date the meeting is never within the last 30 days.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].candidate.meeting_id, "dated");
  EXPECT_LT((*rows)[0].candidate.bm25, 0.0f);
  MinuteRef ref = to_minute_ref({.meeting_id = "m", .title = "t", .date = std::nullopt,
                                 .summary = std::string(200, 's'), .bm25 = -1, .cosine = 0});
  EXPECT_EQ(ref, (MinuteRef{"m", "(日付不明)", "t", std::string(200, 's')}));

  quil::testing::exec(conn_, "UPDATE notes SET summary = '" + std::string(500, 's') + "'");
  rows = fetch_candidates_with_embeddings(conn_, build_fts_query("予算会議", ""));
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].candidate.summary, std::string(200, 's'));
  EXPECT_FALSE(fetch_candidates_with_embeddings(conn_, "\"unclosed"));
}

}  // namespace
}  // namespace quil::calendar
