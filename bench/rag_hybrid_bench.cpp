// Hybrid minutes search on a 10,000-meeting library: the whole search
// (keyword query, which meetings are live, every stored embedding's cosine
// over the contiguous float32 array kept in memory, merge, fusion) with the query's embedding already made,
// so the figure excludes the embedding service's round trip. No rerank.
//
// Baseline: the keyword side alone (the same bm25 query over minutes_fts).
// Goal: hybrid p95 under 50 ms. The stored vectors a search holds in memory
// are printed too (goal: under 200 MB for 10,000 meetings).
//
// The library is generated into a temporary folder on each run (a few
// seconds): meetings with generated Japanese summaries and decisions, their
// keyword rows and a random unit vector each; 2% are in the trash.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "meeting_library.hpp"
#include "rag/embeddings.hpp"
#include "rag/hybrid.hpp"
#include "rag/minutes_index.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

using quil::bench::percentile;
using quil::bench::time_ms;

const std::vector<std::string> kQueries = {"販売戦略の見直し", "セキュリティ 監査", "スケジュール", "田中さん 予算",
                                           "量子コンピュータ", "事業継続計画について"};

std::filesystem::path g_dir;
std::vector<std::vector<float>> g_query_vectors;
std::vector<double> g_hybrid_ms, g_keyword_ms;
size_t g_query = 0;

std::vector<float> random_unit(quil::bench::Rng& rng) {
  std::vector<float> v(quil::rag::kEmbeddingDims);
  float norm = 0;
  for (float& x : v) {
    x = static_cast<float>(static_cast<double>(rng.next() >> 11) * 0x1.0p-53 - 0.5);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

void build_library() {
  g_dir = std::filesystem::temp_directory_path() / ("quil-rag-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  auto conn = quil::app::open_store(g_dir);
  if (!conn) throw std::runtime_error(conn.error().message());
  quil::bench::Rng rng{42};
  quil::bench::MeetingTalk talk;
  quil::bench::require_fixture(bool(conn->exec_batch("BEGIN")), "conn->exec_batch(\"BEGIN\")");
  for (int m = 0; m < quil::bench::kLibraryMeetings; ++m) {
    const std::string id = quil::bench::library_meeting_id(m);
    const std::string title = talk.noun(rng) + "の定例";
    std::string summary;
    for (int s = 0; s < 4; ++s) summary += talk.segment(rng);
    const std::string decisions = "[{\"content\":\"" + talk.segment(rng) + "\"}]";
    quil::bench::require_fixture(
        bool(conn->execute("INSERT INTO meetings (id, title, date, status, deleted_at) VALUES (?1, ?2, ?3, 'ready', ?4)",
                           id, title, quil::bench::library_meeting_date(m),
                           quil::bench::library_meeting_in_trash(m)
                               ? std::optional<std::string>("2025-01-01T00:00:00+00:00")
                               : std::nullopt)),
        "insert a meeting");
    quil::bench::require_fixture(bool(conn->execute("INSERT INTO notes (id, meeting_id, summary, decisions, action_items, raw_json) "
                                                    "VALUES (?1, ?1, ?2, ?3, '[]', '{}')",
                                                    id, summary, decisions)),
                                 "insert notes");
    quil::bench::require_fixture(bool(quil::rag::insert_minutes_fts(*conn, id, title, summary)), "quil::rag::insert_minutes_fts(*conn, id, title, summary)");
    quil::bench::require_fixture(
        bool(quil::rag::upsert_minutes_embedding(*conn, id, random_unit(rng),
                                                 quil::rag::compute_source_hash(title + " " + summary + " " + decisions))),
        "store an embedding");
  }
  quil::bench::require_fixture(bool(conn->exec_batch("COMMIT")), "conn->exec_batch(\"COMMIT\")");
  for (size_t i = 0; i < kQueries.size(); ++i) g_query_vectors.push_back(random_unit(rng));
}

quil::db::Connection open_library() {
  auto conn = quil::db::Connection::open((g_dir / quil::db::kDbFileName).string());
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

void BM_KeywordOnly(benchmark::State& state) {
  for (auto _ : state) {
    const size_t q = g_query++ % kQueries.size();
    g_keyword_ms.push_back(time_ms([&] {
      auto conn = open_library();
      auto stmt = conn.prepare(
          "SELECT m.id, m.title, m.date, n.summary, bm25(minutes_fts) AS score FROM minutes_fts "
          "JOIN meetings m ON m.id = minutes_fts.meeting_id JOIN notes n ON n.meeting_id = m.id "
          "WHERE minutes_fts MATCH ?1 AND m.deleted_at IS NULL ORDER BY score LIMIT 10");
      stmt->bind(1, quil::rag::build_fts_query(kQueries[q]));
      while (*stmt->step()) benchmark::DoNotOptimize(stmt->column_view(0));
    }));
  }
}

void BM_HybridSearch(benchmark::State& state) {
  for (auto _ : state) {
    const size_t q = g_query++ % kQueries.size();
    const std::vector<float>& vector = g_query_vectors[q];
    quil::rag::Embedder embed = [&](std::string_view) -> std::expected<std::vector<float>, std::string> { return vector; };
    g_hybrid_ms.push_back(time_ms([&] {
      auto hits = quil::rag::hybrid_search(open_library(), embed, kQueries[q], nullptr, {});
      if (!hits || hits->empty()) state.SkipWithError("no hits");
      benchmark::DoNotOptimize(hits);
    }));
  }
}

void register_runs(const char* name, void (*fn)(benchmark::State&), int runs) {
  benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(runs)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  const double build_ms = time_ms(build_library);
  std::printf("library: %d meetings built in %.0f ms\n", quil::bench::kLibraryMeetings, build_ms);
  // The first search reads every stored vector into memory; later ones reuse them.
  quil::rag::Embedder first_embed = [](std::string_view) -> std::expected<std::vector<float>, std::string> {
    return g_query_vectors[0];
  };
  const double first_ms = time_ms([&] { (void)quil::rag::hybrid_search(open_library(), first_embed, kQueries[0], nullptr, {}); });
  std::printf("first search (reads the stored vectors into memory): %.2f ms\n", first_ms);
  const int runs = static_cast<int>(kQueries.size()) * 10;
  register_runs("BM_KeywordOnly", BM_KeywordOnly, runs);
  register_runs("BM_HybridSearch", BM_HybridSearch, runs);
  const int rc = quil::bench::run_with_ratios(argc, argv, "BM_KeywordOnly");
  for (double p : {0.5, 0.95, 0.99}) {
    std::printf("p%-3.0f hybrid_search %8.2f ms   keyword side alone %8.2f ms\n", p * 100, percentile(g_hybrid_ms, p),
                percentile(g_keyword_ms, p));
  }
  const double vector_mb = static_cast<double>(quil::bench::kLibraryMeetings) * quil::rag::kEmbeddingBytes / 1e6;
  std::printf("stored vectors kept in memory: %d x %zu float32 in one array = %.1f MB (goal < 200 MB)\n",
              quil::bench::kLibraryMeetings, quil::rag::kEmbeddingDims, vector_mb);
  std::filesystem::remove_all(g_dir);
  return rc;
}
