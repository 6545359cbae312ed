#include "calendar/related_minutes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "rag/embeddings.hpp"
#include "rag/hybrid.hpp"
#include "rag/minutes_index.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::calendar {
namespace {

auto related_log() { return util::logger("quil::calendar"); }

constexpr size_t kFtsMaxTerms = 10;

}  // namespace

std::string build_fts_query(std::string_view title, std::string_view description) {
  return rag::fts_or_query(std::string(title) + " " + std::string(description), kFtsMaxTerms);
}

std::expected<std::vector<MinuteCandidateRow>, db::DbError> fetch_candidates_with_embeddings(db::Connection& conn,
                                                                                             std::string_view query) {
  auto matches = rag::recent_minutes_matches(conn, query, static_cast<int64_t>(kRelatedCandidateLimit));
  if (!matches) return std::unexpected(matches.error());
  std::vector<MinuteCandidateRow> rows;
  rows.reserve(matches->size());
  for (auto& match : *matches) {
    MinuteCandidateRow row{.candidate = {.meeting_id = std::move(match.meeting_id), .title = std::move(match.title),
                                         .date = std::move(match.date)}};
    row.candidate.bm25 = static_cast<float>(match.bm25);
    row.candidate.summary = util::utf8_truncate(match.summary.value_or(""), kRelatedSummaryChars);
    row.embedding = std::move(match.embedding);
    rows.push_back(std::move(row));
  }
  return rows;
}

float compute_cosine(std::optional<std::span<const float>> query, const std::optional<std::vector<unsigned char>>& stored,
                     std::string_view meeting_id) {
  if (!query || !stored) return 0.0f;
  if (stored->size() != kStoredEmbeddingBytes) {
    related_log()->warn("[rag] corrupt embedding for {}: expected {} bytes, got {}", meeting_id, kStoredEmbeddingBytes,
                        stored->size());
    return 0.0f;
  }
  auto other = rag::blob_to_embedding(*stored);
  if (!other) return 0.0f;
  return rag::cosine(*query, *other);
}

MinuteRef to_minute_ref(const MinuteCandidate& candidate) {
  return MinuteRef{candidate.meeting_id, candidate.date.value_or("(日付不明)"), candidate.title, candidate.summary};
}

std::vector<MinuteRef> find_related_minutes(db::Connection conn, std::string_view title, std::string_view description,
                                            bool enabled, const TextEmbedder& embed) {
  if (!enabled) return {};
  const std::string query = build_fts_query(title, description);
  if (query.empty()) return {};
  auto rows = fetch_candidates_with_embeddings(conn, query);
  conn.close();
  if (!rows) {
    related_log()->warn("[rag] BM25 search failed: {}", rows.error().message());
    return {};
  }
  if (rows->empty()) return {};
  std::optional<std::vector<float>> event_embedding;
  if (auto embedded = embed(std::string(title) + " " + std::string(description))) {
    event_embedding = std::move(*embedded);
  } else {
    related_log()->warn("[rag] embed_text failed ({}); falling back to BM25 order", embedded.error());
  }
  std::optional<std::span<const float>> query_vector;
  if (event_embedding) query_vector = std::span<const float>(*event_embedding);
  std::vector<MinuteCandidate> candidates;
  candidates.reserve(rows->size());
  for (auto& row : *rows) {
    row.candidate.cosine = compute_cosine(query_vector, row.embedding, row.candidate.meeting_id);
    candidates.push_back(std::move(row.candidate));  // the stored vector is not needed any more
  }
  if (event_embedding) {
    std::ranges::stable_sort(candidates, [](const MinuteCandidate& a, const MinuteCandidate& b) { return a.cosine > b.cosine; });
  }
  std::vector<MinuteRef> out;
  for (size_t i = 0; i < candidates.size() && i < kRelatedMinutesKept; ++i) out.push_back(to_minute_ref(candidates[i]));
  return out;
}

}  // namespace quil::calendar
