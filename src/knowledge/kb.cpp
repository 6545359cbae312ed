#include "knowledge/kb.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/db.hpp"
#include "util/query_text.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quil::knowledge {
namespace {

// Shorter words are not in a trigram index.
constexpr size_t kIndexedWordChars = 3;
constexpr size_t kContextBytesPerEntry = 2000;

constexpr std::string_view kEntryColumns =
    "ke.id, ke.source_type, ke.source_id, ke.title, ke.content, ke.created_at";

std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// The statement and its bound texts for one query: the index's MATCH for
// the words it can match, substring conditions for the rest.
struct SearchPlan {
  std::string sql;
  std::optional<std::string> match;
  std::vector<std::string> patterns;
};

// Every term matched literally: those the index can match through its
// MATCH, the shorter ones as substrings of the title or the text. Nothing
// to run for a blank query or one holding an empty term ("" matches no
// text).
std::optional<SearchPlan> plan_search(std::string_view query) {
  const std::vector<std::string> terms = util::query_terms(query);
  if (terms.empty() || std::ranges::any_of(terms, [](const std::string& t) { return t.empty(); })) return std::nullopt;
  SearchPlan plan;
  std::string match;
  std::string likes;
  for (const std::string& term : terms) {
    if (util::utf8_length(term) >= kIndexedWordChars) {
      match += (match.empty() ? "" : " ") + util::fts_string(term);
      continue;
    }
    const int n = static_cast<int>(plan.patterns.size()) + 3;
    likes += fmt::format(" AND (ke.title LIKE ?{0} ESCAPE '\\' OR ke.content LIKE ?{0} ESCAPE '\\')", n);
    plan.patterns.push_back(like_pattern(term));
  }
  if (!match.empty()) {
    plan.sql = fmt::format(
        "SELECT {} FROM knowledge_fts fts JOIN knowledge_entries ke ON ke.rowid = fts.rowid "
        "WHERE knowledge_fts MATCH ?1{} ORDER BY rank LIMIT ?2",
        kEntryColumns, likes);
    plan.match = std::move(match);
  } else {
    // ?1 is left unused so the patterns keep their numbers.
    plan.sql = fmt::format(
        "SELECT {} FROM knowledge_entries ke WHERE (?1 IS NULL){} ORDER BY ke.created_at DESC, ke.rowid DESC "
        "LIMIT ?2",
        kEntryColumns, likes);
  }
  return plan;
}

std::string content_type_of(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  return util::unicode_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
}

// The longest beginning of text of at most max bytes that ends on a
// character boundary.
std::string_view cut_bytes(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::expected<std::vector<KnowledgeEntry>, std::string> search_entries(db::Connection& conn, std::string_view query,
                                                                      uint32_t limit) {
  const std::optional<SearchPlan> plan = plan_search(query);
  if (!plan) return std::vector<KnowledgeEntry>{};
  auto stmt = conn.prepare(plan->sql);
  if (!stmt) return std::unexpected("Failed to prepare search query: " + stmt.error().message());
  stmt->bind(1, plan->match).bind(2, static_cast<int64_t>(limit));
  for (size_t i = 0; i < plan->patterns.size(); ++i) stmt->bind(static_cast<int>(i) + 3, plan->patterns[i]);
  std::vector<KnowledgeEntry> entries;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected("Failed to read search result: " + more.error().message());
    if (!*more) break;
    KnowledgeEntry entry;
    auto read = db::read_row(*stmt, entry.id, entry.source_type, entry.source_id, entry.title, entry.content,
                             entry.created_at);
    if (!read) return std::unexpected("Failed to read search result: " + read.error().message());
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string qa_context_text(const std::vector<KnowledgeEntry>& entries) {
  if (entries.empty()) return "関連するナレッジが見つかりませんでした。";
  std::string out = "【ナレッジベースからの関連情報】\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const KnowledgeEntry& e = entries[i];
    std::string content(cut_bytes(e.content, kContextBytesPerEntry));
    if (content.size() < e.content.size()) content += "…";
    out += fmt::format("--- [{} #{}] {} ({})\n{}\n\n", e.source_type, i + 1, e.title, e.created_at, content);
  }
  return out;
}

std::expected<db::Connection, std::string> KnowledgeBase::open_conn() const {
  auto conn = db::Connection::open((dir_ / db::kDbFileName).string());
  if (!conn) return std::unexpected("Failed to open DB: " + conn.error().message());
  return std::move(*conn);
}

std::expected<std::string, std::string> KnowledgeBase::upload_document(std::string_view filename,
                                                                       std::string_view text) const {
  auto conn = open_conn();
  if (!conn) return std::unexpected(conn.error());
  const std::string doc_id = util::new_uuid_v4();
  auto doc = conn->execute("INSERT INTO documents (id, filename, content_type, text_content) VALUES (?1, ?2, ?3, ?4)",
                           doc_id, filename, content_type_of(filename), text);
  if (!doc) return std::unexpected("Failed to insert document: " + doc.error().message());
  auto entry = conn->execute(
      "INSERT INTO knowledge_entries (id, source_type, source_id, title, content) "
      "VALUES (?1, 'document', ?2, ?3, ?4)",
      util::new_uuid_v4(), doc_id, filename, text);
  if (!entry) return std::unexpected("Failed to insert knowledge entry for document: " + entry.error().message());
  return doc_id;
}

std::expected<std::vector<KnowledgeEntry>, std::string> KnowledgeBase::search(std::string_view query,
                                                                              uint32_t limit) const {
  auto conn = open_conn();
  if (!conn) return std::unexpected(conn.error());
  return search_entries(*conn, query, limit);
}

std::expected<std::string, std::string> KnowledgeBase::build_qa_context(std::string_view question,
                                                                        uint32_t limit) const {
  auto entries = search(question, limit);
  if (!entries) return std::unexpected(entries.error());
  return qa_context_text(*entries);
}

}  // namespace quil::knowledge
