#include "rag/hybrid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "db/protected_text.hpp"
#include "meetings/index_reads.hpp"
#include "rag/embeddings.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::rag {
namespace {

auto hybrid_log() { return util::logger("quil::rag"); }

// The filters every read appends, and the values they bind after the read's own.
struct ScopeSql {
  std::string fragment;
  std::vector<std::string> ids;
};

std::string age_fragment(const SearchScope& scope) {
  if (!scope.since_days) return "";
  return fmt::format(" AND m.date >= date('now', '-{} days')", *scope.since_days);
}

ScopeSql scope_clause(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return {};
  if (ids->empty()) return {" AND 1 = 0", {}};
  std::string fragment = " AND m.id IN (";
  for (size_t i = 0; i < ids->size(); ++i) fragment += i == 0 ? "?" : ",?";
  fragment += ")";
  return {std::move(fragment), *ids};
}

void bind_scope(db::Statement& stmt, int first, const ScopeSql& scope) {
  for (size_t i = 0; i < scope.ids.size(); ++i) stmt.bind(first + static_cast<int>(i), scope.ids[i]);
}

struct Bm25Row {
  std::string meeting_id;
  std::string title;
  std::optional<std::string> date;
  std::string excerpt;
  float score = 0;
};

db::Result<std::vector<Bm25Row>> fetch_bm25_candidates(db::Connection& conn, std::string_view expression,
                                                       const SearchScope& scope, const ScopeSql& ids) {
  // The summaries are the meeting records' to open: read for the few rows
  // found, in one read, after the ranking.
  auto stmt = conn.prepare(
      "SELECT m.id, COALESCE(m.title, ''), m.date, bm25(minutes_fts) AS score FROM minutes_fts "
      "JOIN meeting_basics m ON m.id = minutes_fts.meeting_id JOIN notes_keys n ON n.meeting_id = m.id "
      "WHERE minutes_fts MATCH ?1 AND m.deleted_at IS NULL" +
      age_fragment(scope) + ids.fragment + " ORDER BY score ASC LIMIT " + std::to_string(kHybridKeywordRows));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, expression);
  bind_scope(*stmt, 2, ids);
  std::vector<Bm25Row> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    db::RowReader r(*stmt);
    Bm25Row row{.meeting_id = r.text(0), .title = r.text(1), .date = r.opt_text(2)};
    row.score = static_cast<float>(r.real(3));
    if (r.failed()) return std::unexpected(r.error());
    rows.push_back(std::move(row));
  }
  std::vector<std::string> found;
  for (const Bm25Row& row : rows) found.push_back(row.meeting_id);
  auto summaries = meetings::read_notes_summaries(conn, found);
  if (!summaries) return std::unexpected(summaries.error());
  for (Bm25Row& row : rows) {
    auto at = summaries->find(row.meeting_id);
    if (at == summaries->end()) continue;
    if (!at->second) return std::unexpected(at->second.error());
    row.excerpt = util::utf8_truncate(at->second->value_or(""), kExcerptChars);
  }
  return rows;
}

// Every usable stored embedding of the file, as one contiguous array of
// 768-float vectors (row i at i * 768) beside their meeting ids and norms.
struct VectorIndex {
  std::vector<std::string> ids;
  std::vector<float> values;
  std::vector<float> squared_norms;
};

db::Result<std::shared_ptr<const VectorIndex>> load_vector_index(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT meeting_id, embedding FROM minutes_embeddings");
  if (!stmt) return std::unexpected(stmt.error());
  auto out = std::make_shared<VectorIndex>();
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return out;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected(id.error());
    if (stmt->column_type(1) != SQLITE_BLOB && stmt->column_type(1) != SQLITE_TEXT) {
      return std::unexpected(db::DbError::invalid_argument(
          fmt::format("Invalid column type at index: 1, name: embedding (meeting {})", *id)));
    }
    const void* bytes = sqlite3_column_blob(stmt->raw(), 1);
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 1));
    if (size != kEmbeddingBytes) {
      hybrid_log()->warn("[rag/hybrid] corrupt embedding blob for {}: {} bytes (expected {})", *id, size,
                         kEmbeddingBytes);
      continue;
    }
    const size_t at = out->values.size();
    out->values.resize(at + kEmbeddingDims);
    std::memcpy(out->values.data() + at, bytes, kEmbeddingBytes);
    float norm = 0;
    for (size_t i = at; i < at + kEmbeddingDims; ++i) norm += out->values[i] * out->values[i];
    out->squared_norms.push_back(norm);
    out->ids.push_back(std::move(*id));
  }
}

// The stored vectors of the last file searched, read once and kept until
// an embedding is written (minutes_embeddings_generation), so a search
// does not read 3 KB per meeting from the file each time. Which meetings
// count is decided per search from the meetings table.
struct VectorCache {
  std::mutex mutex;
  std::string path;
  uint64_t generation = 0;
  std::shared_ptr<const VectorIndex> index;
};

VectorCache& vector_cache() {
  static VectorCache cache;
  return cache;
}

db::Result<std::shared_ptr<const VectorIndex>> cached_vector_index(db::Connection& conn) {
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  const std::string path = file != nullptr ? file : "";
  if (path.empty()) return load_vector_index(conn);
  VectorCache& cache = vector_cache();
  std::lock_guard lock(cache.mutex);
  const uint64_t generation = minutes_embeddings_generation();
  if (cache.index && cache.path == path && cache.generation == generation) return cache.index;
  auto loaded = load_vector_index(conn);
  if (!loaded) return loaded;
  cache.path = path;
  cache.generation = generation;
  cache.index = *loaded;
  return *loaded;
}

// The meetings a search may show: outside the trash, within the age limit
// and the scope.
db::Result<std::unordered_set<std::string>> live_meeting_ids(db::Connection& conn, const SearchScope& scope,
                                                             const ScopeSql& ids) {
  auto stmt =
      conn.prepare("SELECT m.id FROM meeting_basics m WHERE m.deleted_at IS NULL" + age_fragment(scope) + ids.fragment);
  if (!stmt) return std::unexpected(stmt.error());
  bind_scope(*stmt, 1, ids);
  std::unordered_set<std::string> out;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return out;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected(id.error());
    out.insert(std::move(*id));
  }
}

// The stored vectors a search compares: the index and which of its rows
// belong to meetings in scope.
struct StoredVectors {
  std::shared_ptr<const VectorIndex> index;
  std::vector<size_t> rows;
};

db::Result<StoredVectors> fetch_all_embeddings(db::Connection& conn, const SearchScope& scope, const ScopeSql& ids) {
  auto index = cached_vector_index(conn);
  if (!index) return std::unexpected(index.error());
  auto live = live_meeting_ids(conn, scope, ids);
  if (!live) return std::unexpected(live.error());
  StoredVectors out{.index = *index};
  for (size_t i = 0; i < (*index)->ids.size(); ++i) {
    if (live->contains((*index)->ids[i])) out.rows.push_back(i);
  }
  return out;
}

struct Details {
  std::string title;
  std::optional<std::string> date;
  std::string summary;
};

// Title, date and summary of the listed meetings outside the trash (and in
// scope); rows that cannot be read, and everything after a failure, are
// left out.
std::unordered_map<std::string, Details> fetch_meeting_meta(db::Connection& conn, const std::vector<std::string>& wanted,
                                                            const ScopeSql& ids) {
  std::unordered_map<std::string, Details> out;
  if (wanted.empty()) return out;
  std::string sql = "SELECT m.id, COALESCE(m.title, ''), m.date FROM meeting_basics m WHERE m.deleted_at IS NULL AND m.id IN (";
  for (size_t i = 0; i < wanted.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")" + ids.fragment;
  auto stmt = conn.prepare(sql);
  if (!stmt) return out;
  for (size_t i = 0; i < wanted.size(); ++i) stmt->bind(static_cast<int>(i) + 1, wanted[i]);
  bind_scope(*stmt, static_cast<int>(wanted.size()) + 1, ids);
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;
    db::RowReader r(*stmt);
    std::string id = r.text(0);
    Details d{.title = r.text(1), .date = r.opt_text(2)};
    if (r.failed()) continue;
    out[std::move(id)] = std::move(d);
  }
  std::vector<std::string> found;
  for (const auto& [id, d] : out) found.push_back(id);
  auto summaries = meetings::read_notes_summaries(conn, found);
  if (!summaries) return {};
  for (auto it = out.begin(); it != out.end();) {
    auto at = summaries->find(it->first);
    if (at != summaries->end() && !at->second) {
      it = out.erase(it);  // a summary that does not open leaves its meeting out
      continue;
    }
    if (at != summaries->end()) it->second.summary = at->second->value_or("");
    ++it;
  }
  return out;
}

struct MeaningRow {
  size_t index;  // into VectorIndex::ids
  float cosine;
};

// The ten best rows by cosine, highest first; equal cosines keep read order.
// Cosine as rag::cosine computes it, with the stored norms read once.
std::vector<MeaningRow> best_meaning_rows(const StoredVectors& stored, std::span<const float> query) {
  std::vector<MeaningRow> best;
  const bool usable = query.size() == kEmbeddingDims;
  float query_norm = 0;
  for (float v : query) query_norm += v * v;
  const VectorIndex& index = *stored.index;
  for (size_t row : stored.rows) {
    float c = 0.0f;
    if (usable && query_norm != 0.0f && index.squared_norms[row] != 0.0f) {
      const float* v = index.values.data() + row * kEmbeddingDims;
      float dot = 0;
      for (size_t i = 0; i < kEmbeddingDims; ++i) dot += query[i] * v[i];
      c = std::clamp(dot / (std::sqrt(query_norm) * std::sqrt(index.squared_norms[row])), -1.0f, 1.0f);
    }
    if (std::isnan(c)) c = 0.0f;
    if (best.size() == kHybridMeaningRows && !(c > best.back().cosine)) continue;
    auto at = std::upper_bound(best.begin(), best.end(), c,
                               [](float value, const MeaningRow& r) { return value > r.cosine; });
    best.insert(at, MeaningRow{row, c});
    if (best.size() > kHybridMeaningRows) best.pop_back();
  }
  return best;
}

struct Merged {
  Candidate candidate;
  bool keyword = false;
};

void fuse(std::vector<Merged>& merged) {
  float lo = 0, hi = 0;
  bool any = false;
  for (const Merged& m : merged) {
    if (!m.keyword || std::isnan(m.candidate.bm25_score)) continue;
    if (!any) lo = hi = m.candidate.bm25_score;
    lo = std::min(lo, m.candidate.bm25_score);
    hi = std::max(hi, m.candidate.bm25_score);
    any = true;
  }
  for (Merged& m : merged) {
    float keyword_part = 0;
    if (m.keyword) keyword_part = std::fabs(hi - lo) < 1e-9f ? 0.5f : (hi - m.candidate.bm25_score) / (hi - lo);
    float meaning = std::isnan(m.candidate.cosine_score) ? 0.0f : std::max(m.candidate.cosine_score, 0.0f);
    m.candidate.hybrid_score = (meaning + keyword_part) * 0.5f;
  }
}

}  // namespace

const std::string_view kRerankSystemPrompt =
    "You are a precise meeting-notes retrieval assistant. Given a user query and a list of meeting excerpt "
    "candidates, return ONLY a JSON object with the key \"results\" containing an ordered array of the most relevant "
    "items. Each item must have: \"id\" (must match exactly one of the provided candidate ids), \"reason\" (1 sentence "
    "in the same language as the query, explaining why this is relevant). Return at most 3 items. Do not invent ids. "
    "Do not include items from outside the provided list. If none of the candidates are relevant, return "
    "{\"results\": []}.";

OrderedJson to_json(const RagResult& hit) {
  const Candidate& c = hit.candidate;
  OrderedJson out = QUIL_JSON_FIELDS(c, meeting_id, title, date, excerpt);
  out["bm25_score"] = shortest_double(c.bm25_score);
  out["cosine_score"] = shortest_double(c.cosine_score);
  out["hybrid_score"] = shortest_double(c.hybrid_score);
  out["relevance_reason"] = hit.relevance_reason ? OrderedJson(*hit.relevance_reason) : OrderedJson(nullptr);
  out["chunk_position"] = 0;
  return out;
}

std::string fts_or_query(std::string_view text, size_t max_terms) {
  std::string out;
  size_t kept = 0;
  for (std::string_view term : util::split_white_space(text)) {
    if (kept == max_terms) break;
    if (util::utf8_length(term) < 2) continue;
    std::string quoted = "\"";
    for (char c : term) {
      if (c != '"') quoted += c;
    }
    quoted += '"';
    if (kept > 0) out += " OR ";
    out += quoted;
    ++kept;
  }
  return out;
}

std::string build_fts_query(std::string_view query) { return fts_or_query(query, kHybridMaxTerms); }

std::expected<std::vector<RankedCandidate>, std::string> sonnet_rerank(const JsonCompletion& model,
                                                                       std::string_view query,
                                                                       const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return std::vector<RankedCandidate>{};
  nlohmann::json offered = nlohmann::json::array();  // keys sorted: date, excerpt, id, title
  for (const Candidate& c : candidates) {
    offered.push_back({{"date", c.date ? nlohmann::json(*c.date) : nlohmann::json(nullptr)},
                       {"excerpt", c.excerpt},
                       {"id", c.meeting_id},
                       {"title", c.title}});
  }
  std::string rendered;
  try {
    rendered = offered.dump(2);
  } catch (const nlohmann::json::exception&) {
    rendered.clear();
  }
  auto answer = model(kRerankSystemPrompt, fmt::format("Query: {}\n\nCandidates:\n{}", query, rendered));
  if (!answer) return std::unexpected(answer.error().text());
  const nlohmann::json* results = nullptr;
  if (answer->is_object()) {
    auto it = answer->find("results");
    if (it != answer->end() && it->is_array()) results = &*it;
  }
  if (results == nullptr) return std::unexpected(std::string("Sonnet rerank response missing 'results' array"));
  std::vector<RankedCandidate> chosen;
  std::set<std::string> taken;
  for (const nlohmann::json& item : *results) {
    if (chosen.size() == kHybridHits) break;
    const nlohmann::json* id = nullptr;
    if (item.is_object()) {
      auto it = item.find("id");
      if (it != item.end() && it->is_string()) id = &*it;
    }
    if (id == nullptr) {
      hybrid_log()->warn("[rag/hybrid] Sonnet rerank item missing 'id', skipping");
      continue;
    }
    const std::string& wanted = id->get_ref<const std::string&>();
    auto found = std::ranges::find(candidates, wanted, &Candidate::meeting_id);
    if (found == candidates.end()) {
      hybrid_log()->warn("[rag/hybrid] Sonnet returned unknown id '{}' — dropped (hallucination guard)",
                         util::escape_for_log(wanted));
      continue;
    }
    if (!taken.insert(wanted).second) continue;
    RankedCandidate ranked{.candidate = *found};
    auto reason = item.find("reason");
    if (reason != item.end() && reason->is_string()) ranked.reason = reason->get<std::string>();
    chosen.push_back(std::move(ranked));
  }
  for (const Candidate& c : candidates) {
    if (chosen.size() == kHybridHits) break;
    if (taken.insert(c.meeting_id).second) chosen.push_back(RankedCandidate{.candidate = c});
  }
  return chosen;
}

namespace {

// The candidates found so far, each meeting once, and where each is.
struct MergedCandidates {
  std::vector<Merged> rows;
  std::unordered_map<std::string, size_t> position;

  bool has(const std::string& meeting_id) const { return position.contains(meeting_id); }
  void add(Merged merged) {
    position.emplace(merged.candidate.meeting_id, rows.size());
    rows.push_back(std::move(merged));
  }
};

MergedCandidates merge_keyword_rows(std::vector<Bm25Row>& keyword_rows) {
  MergedCandidates merged;
  for (Bm25Row& row : keyword_rows) {
    if (merged.has(row.meeting_id)) continue;
    merged.add(Merged{{.meeting_id = row.meeting_id, .title = std::move(row.title), .date = std::move(row.date),
                       .excerpt = std::move(row.excerpt), .bm25_score = row.score},
                      true});
  }
  return merged;
}

// Found by meaning alone, a meeting must be nearer than unrelated: a
// cosine of 0 or less (or none, from a vector of no length) says nothing
// of the query, and would list a meeting that matches nothing. Such rows
// have no details read, and so are left out by add_meaning_rows.
std::vector<std::string> meaning_only_ids(const std::vector<MeaningRow>& meaning, const StoredVectors& stored,
                                          const MergedCandidates& merged) {
  std::vector<std::string> meaning_only;
  for (const MeaningRow& row : meaning) {
    if (row.cosine > 0.0f && !merged.has(stored.index->ids[row.index])) {
      meaning_only.push_back(stored.index->ids[row.index]);
    }
  }
  return meaning_only;
}

// Gives keyword candidates their cosine and adds the meetings found by
// meaning alone whose details were read.
void add_meaning_rows(const std::vector<MeaningRow>& meaning, const StoredVectors& stored,
                      const std::unordered_map<std::string, Details>& details, MergedCandidates& merged) {
  for (const MeaningRow& row : meaning) {
    const std::string& id = stored.index->ids[row.index];
    if (auto at = merged.position.find(id); at != merged.position.end()) {
      merged.rows[at->second].candidate.cosine_score = row.cosine;
      continue;
    }
    auto d = details.find(id);
    if (d == details.end()) continue;
    merged.add(Merged{{.meeting_id = id, .title = d->second.title, .date = d->second.date,
                       .excerpt = util::utf8_truncate(d->second.summary, kExcerptChars), .cosine_score = row.cosine},
                      false});
  }
}

// The fused scores' best candidates, best first.
std::vector<Candidate> best_candidates(std::vector<Merged>& merged) {
  fuse(merged);
  std::ranges::stable_sort(merged, [](const Merged& a, const Merged& b) {
    return a.candidate.hybrid_score > b.candidate.hybrid_score;
  });
  std::vector<Candidate> best;
  for (size_t i = 0; i < merged.size() && i < kHybridCandidates; ++i) best.push_back(std::move(merged[i].candidate));
  return best;
}

// The model's order when it answers; else the fused scores' order.
std::vector<RankedCandidate> final_order(const JsonCompletion* rerank, std::string_view query,
                                         const std::vector<Candidate>& best) {
  std::vector<RankedCandidate> ranked;
  std::optional<std::expected<std::vector<RankedCandidate>, std::string>> reranked;
  if (rerank != nullptr && *rerank) {
    reranked = sonnet_rerank(*rerank, query, best);
    if (*reranked) {
      ranked = std::move(**reranked);
    } else {
      hybrid_log()->warn("[rag/hybrid] Sonnet rerank failed ({}); falling back to hybrid_score order", reranked->error());
    }
  } else {
    hybrid_log()->debug("[rag/hybrid] no Sonnet client; using hybrid_score order");
  }
  if (!reranked || !*reranked) {
    for (size_t i = 0; i < best.size() && i < kHybridHits; ++i) ranked.push_back(RankedCandidate{.candidate = best[i]});
  }
  return ranked;
}

}  // namespace

std::expected<std::vector<RagResult>, std::string> hybrid_search(db::Connection conn, const Embedder& embed,
                                                                 std::string_view query, const JsonCompletion* rerank,
                                                                 const SearchScope& scope) {
  if (util::trim_white_space(query).empty()) return std::vector<RagResult>{};
  auto log = hybrid_log();
  const std::string expression = build_fts_query(query);
  const ScopeSql ids = scope_clause(scope.meeting_ids);

  std::vector<Bm25Row> keyword_rows;
  if (!expression.empty()) {
    if (auto rows = fetch_bm25_candidates(conn, expression, scope, ids)) {
      keyword_rows = std::move(*rows);
    } else {
      log->warn("[rag/hybrid] BM25 query failed: {}", rows.error().message());
    }
  }
  StoredVectors stored;
  if (auto vectors = fetch_all_embeddings(conn, scope, ids)) {
    stored = std::move(*vectors);
  } else {
    log->warn("[rag/hybrid] embedding fetch failed: {}", vectors.error().message());
  }
  if (keyword_rows.empty() && stored.rows.empty()) return std::vector<RagResult>{};

  std::vector<MeaningRow> meaning;
  if (auto embedded = embed(query)) {
    log->debug("[rag/hybrid] query embedding ok ({} dims)", embedded->size());
    meaning = best_meaning_rows(stored, *embedded);
  } else {
    log->warn("[rag/hybrid] embed_text failed (compute_embedding failed: {}); using BM25-only ordering",
              embedded.error());
  }

  MergedCandidates merged = merge_keyword_rows(keyword_rows);
  // Only meetings found by meaning alone need their details read.
  auto details = fetch_meeting_meta(conn, meaning_only_ids(meaning, stored, merged), ids);
  conn.close();
  add_meaning_rows(meaning, stored, details, merged);
  const std::vector<Candidate> best = best_candidates(merged.rows);
  std::vector<RagResult> hits;
  for (RankedCandidate& r : final_order(rerank, query, best)) {
    hits.push_back(RagResult{std::move(r.candidate), std::move(r.reason)});
  }
  return hits;
}

}  // namespace quil::rag
