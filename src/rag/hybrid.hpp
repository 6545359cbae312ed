// Hybrid meeting search: the minutes that best match a free-text query, by
// keyword (bm25 over minutes_fts) and by meaning (cosine between the
// query's embedding and each meeting's stored one), fused into one score;
// the five best go to an optional language-model rerank that picks and
// explains up to three.
//
// Every failure inside the search degrades the result (fewer hits, keyword
// order) and is logged under "[rag/hybrid]"; the search itself never fails.
// A user's query reaches FTS5 only as quoted terms, so it is never syntax.
//
// Searches share no state; each runs on a connection of its own and makes at
// most one embedding call and one rerank call. Blocks its thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "rag/minutes_index.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::rag {

inline constexpr size_t kHybridMaxTerms = 12;
inline constexpr size_t kHybridKeywordRows = 10;
inline constexpr size_t kHybridMeaningRows = 10;
inline constexpr size_t kHybridCandidates = 5;
inline constexpr size_t kHybridHits = 3;
inline constexpr size_t kExcerptChars = 300;

// One JSON answer of a language model for a system text and a user message,
// or the client's error. Blocks its thread.
using JsonCompletion =
    std::function<std::expected<nlohmann::json, CommandError>(std::string_view system, std::string_view user)>;

// A scored meeting.
struct Candidate {
  std::string meeting_id;
  std::string title;  // "" for none
  std::optional<std::string> date;
  std::string excerpt;       // first 300 characters of the notes summary
  float bm25_score = 0;      // raw bm25 (lower is better); 0 without a keyword hit
  float cosine_score = 0;    // -1..1; 0 when not among the ten best meaning rows
  float hybrid_score = 0;    // 0..1
};

struct RankedCandidate {
  Candidate candidate;
  std::optional<std::string> reason;
};

// One hit as pages and the ask flow see it.
struct RagResult {
  Candidate candidate;
  std::optional<std::string> relevance_reason;
};

// {"meeting_id", "title", "date", "excerpt", "bm25_score", "cosine_score",
// "hybrid_score", "relevance_reason", "chunk_position": 0}, in that order;
// scores in the shortest form that reads back as the same float.
OrderedJson to_json(const RagResult& hit);

// The first 12 white-space separated terms of at least 2 characters, each
// stripped of double quotes and wrapped in them, joined by " OR "; "" when
// none is left.
// The white-space separated words of text of two characters or more, at
// most max_terms of them, each quoted (double quotes dropped) and joined by
// OR: a full-text expression no typed character can turn into syntax.
std::string fts_or_query(std::string_view text, size_t max_terms);
std::string build_fts_query(std::string_view query);

// The rerank model's instructions.
extern const std::string_view kRerankSystemPrompt;

// Lets the model choose up to three of the candidates (best hybrid score
// first) with a one-sentence reason each: its choices in its order, only
// ids that were offered, each once, then topped up from the candidates'
// order. Errors: the model call's text, or "Sonnet rerank response missing
// 'results' array"; the caller then falls back to the hybrid order.
std::expected<std::vector<RankedCandidate>, std::string> sonnet_rerank(const JsonCompletion& model,
                                                                       std::string_view query,
                                                                       const std::vector<Candidate>& candidates);

// What a search looks at: scope nullopt is the whole library, an empty
// list nothing; since_days keeps meetings dated on or after today's UTC
// date minus that many days.
struct SearchScope {
  std::optional<std::vector<std::string>> meeting_ids;
  std::optional<uint32_t> since_days;
};

// The search. Takes the connection over (it carries the field key when the
// notes are encrypted) and closes it before the rerank. 0 to 3 hits, best
// first. The error result is never produced from inside; it is there for
// callers that pass it on.
std::expected<std::vector<RagResult>, std::string> hybrid_search(db::Connection conn, const Embedder& embed,
                                                                 std::string_view query, const JsonCompletion* rerank,
                                                                 const SearchScope& scope);

}  // namespace quil::rag
