#include <gtest/gtest.h>

#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "rag/embeddings.hpp"
#include "rag/minutes_index.hpp"
#include "search_library.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/waits.hpp"

namespace quil::rag {
namespace {

using quil::testing::column;
using quil::testing::FakeEmbeddingService;
using quil::testing::LogCapture;
using quil::testing::scalar;
using quil::testing::trigram_embedding;

std::vector<float> stored_vector(db::Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT embedding FROM minutes_embeddings WHERE meeting_id = ?1");
  stmt->bind(1, id);
  EXPECT_TRUE(*stmt->step());
  auto blob = stmt->column_blob(0);
  EXPECT_EQ(blob.size(), kEmbeddingBytes);
  return *blob_to_embedding(blob);
}

TEST(EmbeddingBlob, IsLittleEndianFloatsWithoutHeaderAndReadsBack) {
  const std::vector<float> values = {1.0f, -0.5f};
  const auto blob = embedding_to_blob(values);
  EXPECT_EQ(blob, (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xbf}));
  EXPECT_EQ(*blob_to_embedding(blob), values);
  auto ragged = blob_to_embedding(std::vector<unsigned char>(3068 + 1));
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error(), "embedding blob length 3069 is not a multiple of 4");
}

TEST(SourceHash, IsLowerHexSha256OfTheExactText) {
  EXPECT_EQ(compute_source_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_source_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ShortestDouble, ShowsAFloatInItsShortestFormThatReadsBackTheSame) {
  for (float f : {0.1f, 0.25f, -12.5678f, 1e-7f, 0.0f, 0.333333343f}) {
    const double d = shortest_double(f);
    EXPECT_EQ(static_cast<float>(d), f);
    EXPECT_LE(nlohmann::json(d).dump().size(), nlohmann::json(static_cast<double>(f)).dump().size()) << f;
  }
  EXPECT_EQ(nlohmann::json(shortest_double(0.1f)).dump(), "0.1");
}

TEST(CollectBackfillRows, BuildsTheSourceTextFromTitleSummaryAndDecisionsNewestFirst) {
  SearchLibrary lib;
  lib.add("old", "A", "", {}, 5);
  lib.add("new", "予算", "承認した", {"採用"}, 1);
  quil::testing::exec(lib.conn(), "UPDATE notes SET summary = NULL, decisions = 'd' WHERE meeting_id = 'old'");
  quil::testing::insert_meeting_row(lib.conn(), {.id = "no-notes", .title = "x", .date = days_ago(0)});
  auto rows = collect_backfill_rows(lib.conn());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].meeting_id, "new");
  EXPECT_EQ((*rows)[1].source_text, "A  d");  // a NULL summary is an empty string; both spaces stay
  EXPECT_EQ((*rows)[1].source_hash, compute_source_hash("A  d"));
  EXPECT_TRUE((*rows)[0].source_text.starts_with("予算 承認した ["));
}

TEST(EmbeddingBackfill, EmbedsChangedMinutesOnceAndSkipsUnchangedOnes) {
  SearchLibrary lib;
  FakeEmbeddingService gemini;
  lib.add("m1", "週次定例", "予算の承認", {"来期も継続"});
  lib.add("m2", "商談", "価格の相談", {});
  {
    LogCapture log("quil::rag");
    lib.backfill(gemini);
    EXPECT_TRUE(log.has("info [rag] backfill complete: embedded=2, skipped_unchanged=0")) << log.text();
    EXPECT_FALSE(log.contains("embed-secret-key"));
  }
  ASSERT_EQ(gemini.texts().size(), 2u);
  EXPECT_TRUE(gemini.texts()[0].starts_with("商談 "));  // the newest first
  EXPECT_EQ(stored_vector(lib.conn(), "m1"), trigram_embedding(gemini.texts()[1]));
  EXPECT_EQ(scalar(lib.conn(), "SELECT DISTINCT embedding_model FROM minutes_embeddings"), "gemini-embedding-001");
  // The warm-up, then one pause after each request.
  EXPECT_EQ(lib.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(1),
                                                                  std::chrono::seconds(1)}));

  lib.backfill(gemini);  // nothing changed
  EXPECT_EQ(gemini.texts().size(), 2u);

  lib.save_notes("m2", "価格の相談", {"値引きしない"});  // only the decisions change
  LogCapture log("quil::rag");
  lib.backfill(gemini);
  ASSERT_EQ(gemini.texts().size(), 3u);
  EXPECT_TRUE(gemini.texts()[2].starts_with("商談 価格の相談 "));
  EXPECT_TRUE(log.has("info [rag] backfill complete: embedded=1, skipped_unchanged=1")) << log.text();
}

// A quit asks the back-fill to stop: it ends before the next meeting, and
// the next run embeds only the meetings the stopped one did not reach.
TEST(EmbeddingBackfill, AStoppedRunEndsBeforeTheNextMeetingAndTheNextRunDoesTheRest) {
  SearchLibrary lib;
  FakeEmbeddingService gemini;
  for (int i = 1; i <= 5; ++i) lib.add("m" + std::to_string(i), "会議 " + std::to_string(i), "要約");
  std::stop_source quit;
  Embedder embed_then_quit = [&, embed = gemini_embedder(gemini)](std::string_view text) {
    auto vector = embed(text);
    if (gemini.texts().size() == 2) quit.request_stop();
    return vector;
  };
  {
    LogCapture log("quil::rag");
    backfill_embeddings(lib.path(), embed_then_quit, [](std::chrono::milliseconds) {}, nullptr, quit.get_token());
    EXPECT_TRUE(log.has("info [rag] backfill stopped: embedded=2, skipped_unchanged=0")) << log.text();
    EXPECT_FALSE(log.contains("backfill complete"));
  }
  EXPECT_EQ(gemini.texts().size(), 2u);
  EXPECT_EQ(scalar(lib.conn(), "SELECT COUNT(*) FROM minutes_embeddings"), "2");

  LogCapture log("quil::rag");
  lib.backfill(gemini);
  EXPECT_TRUE(log.has("info [rag] backfill complete: embedded=3, skipped_unchanged=2")) << log.text();
  const auto asked = gemini.texts();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 5u);  // none asked twice
}

// A writer that comes to wait for the store while the back-fill waits for a
// meeting's embedding (a command waiting behind another connection's write)
// goes before the back-fill stores it: the back-fill does not even ask for
// the store while the writer waits.
TEST(EmbeddingBackfill, AWriterWaitingDuringARequestGoesInBeforeItsEmbeddingIsStored) {
  SearchLibrary lib;
  lib.add("m1", "週次定例", "予算の承認");
  db::Connection holder = lib.fresh();
  db::Connection writer = lib.fresh();
  quil::testing::WriterWaitingBetweenSteps waiting(
      holder, writer, [&] { return std::stoi(scalar(writer, "SELECT COUNT(*) FROM minutes_embeddings")); });
  Embedder embed = [&](std::string_view text) -> std::expected<std::vector<float>, std::string> {
    waiting.arrive();
    return trigram_embedding(text);
  };
  std::thread backfill([&] { backfill_embeddings(lib.path(), embed, [](std::chrono::milliseconds) {}); });
  waiting.let_go();
  backfill.join();
  EXPECT_EQ(waiting.waiting_as_the_long_writer_slept(), 1) << "the back-fill asked for the store beside the writer";
  EXPECT_EQ(waiting.progress_as_the_writer_wrote(), 0);
  EXPECT_EQ(scalar(lib.conn(), "SELECT COUNT(*) FROM minutes_embeddings"), "1");
}

TEST(EmbeddingBackfill, AFailedRequestSkipsTheMeetingUntilTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(FakeEmbeddingService&)> break_it;
  };
  const Case cases[] = {
      {"rate limited", [](FakeEmbeddingService& f) { f.fail_with(429); }},
      {"server error", [](FakeEmbeddingService& f) { f.fail_with(500); }},
      {"wrong dimensions", [](FakeEmbeddingService& f) { f.answer_dims(512); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchLibrary lib;
    FakeEmbeddingService gemini;
    lib.add("m1", "週次定例", "予算の承認");
    c.break_it(gemini);
    LogCapture log("quil::rag");
    lib.backfill(gemini);
    EXPECT_TRUE(log.contains("warning [rag] backfill: embed_text failed for m1: ")) << log.text();
    EXPECT_FALSE(log.contains("embed-secret-key"));
    EXPECT_EQ(scalar(lib.conn(), "SELECT COUNT(*) FROM minutes_embeddings"), "0");
    EXPECT_EQ(lib.pauses.back(), std::chrono::seconds(1));

    gemini.fail_with(std::nullopt);
    gemini.answer_dims(768);
    lib.backfill(gemini);
    EXPECT_EQ(scalar(lib.conn(), "SELECT COUNT(*) FROM minutes_embeddings"), "1");
  }
}

TEST(EmbeddingBackfill, LeavesTrashedMeetingsOutUntilRestored) {
  SearchLibrary lib;
  FakeEmbeddingService gemini;
  lib.add("m1", "週次定例", "予算の承認");
  lib.trash("m1");
  lib.backfill(gemini);
  EXPECT_TRUE(gemini.texts().empty());
  lib.restore("m1");
  lib.backfill(gemini);
  EXPECT_EQ(gemini.texts().size(), 1u);
}

}  // namespace
}  // namespace quil::rag
