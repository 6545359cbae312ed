// Past meetings related to a calendar event, for its calendar block: up to
// three meetings of the last 30 days whose minutes match the event's title
// and description by keyword (minutes_fts, BM25), re-ordered by meaning
// with their stored embeddings (minutes_embeddings: 768 little-endian
// 32-bit floats) when the event text can be embedded. The search never
// fails: every problem gives fewer or no minutes and a warning.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "db/sqlite.hpp"

namespace quil::calendar {

inline constexpr size_t kRelatedCandidateLimit = 20;
inline constexpr size_t kRelatedMinutesKept = 3;
inline constexpr size_t kRelatedSummaryChars = 200;
inline constexpr size_t kStoredEmbeddingBytes = 3072;

// Turns a text into its embedding (the embedding service); the error text on failure.
using TextEmbedder = std::function<std::expected<std::vector<float>, std::string>(std::string_view)>;

// One past meeting that matched: its title ("" for none), date, the first
// 200 characters of its notes summary, its BM25 score (lower is better)
// and its cosine similarity to the event (0 until computed).
struct MinuteCandidate {
  std::string meeting_id;
  std::string title;
  std::optional<std::string> date;
  std::string summary;
  float bm25 = 0;
  float cosine = 0;
};

// A keyword match as read, with its stored embedding when it has one.
struct MinuteCandidateRow {
  MinuteCandidate candidate;
  std::optional<std::vector<unsigned char>> embedding;
};

// The FTS5 expression for an event: the first 10 white-space separated
// terms of "title description" with at least 2 characters, double quotes
// removed, each quoted, joined with " OR "; empty when no term is left.
std::string build_fts_query(std::string_view title, std::string_view description);

// The best keyword matches (at most 20, best first) among meetings with
// notes, not in the trash, dated at most 30 days back (UTC date).
std::expected<std::vector<MinuteCandidateRow>, db::DbError> fetch_candidates_with_embeddings(db::Connection& conn,
                                                                                             std::string_view query);

// Cosine similarity in -1..1; 0 without either vector, for a stored blob
// that is not 3072 bytes (logged with the meeting id) or a zero vector.
float compute_cosine(std::optional<std::span<const float>> query, const std::optional<std::vector<unsigned char>>& stored,
                     std::string_view meeting_id);

// The block's record; the date "(日付不明)" when the meeting has none.
MinuteRef to_minute_ref(const MinuteCandidate& candidate);

// The search: nothing when switched off or no term is usable; the keyword
// order when the embedder fails; otherwise the candidates by cosine,
// highest first (stable). Takes the connection over and closes it before
// the embedding request; at most one embedding request, none without a
// candidate.
std::vector<MinuteRef> find_related_minutes(db::Connection conn, std::string_view title, std::string_view description,
                                            bool enabled, const TextEmbedder& embed);

}  // namespace quil::calendar
