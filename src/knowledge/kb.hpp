// The document knowledge base: text documents the user uploads, each kept
// as a `documents` row and as a `knowledge_entries` row, found by keyword
// through the full-text index `knowledge_fts` (trigram tokenizer, so words
// inside Japanese text without spaces are found).
//
// A search query is text, never index syntax: its terms (util/query_text.hpp:
// words, "quoted phrases", at most 32 distinct ones) must all occur
// literally, so a question mark, a quote, "*", "-", ":", brackets or words
// such as OR and NEAR are matched as the characters they are. The trigram
// index cannot match a term shorter than three characters (most Japanese
// words are two: 予算, 会議), so those are matched as substrings of the
// title or the text instead. Hits come best first by the index's rank over
// the longer terms, newest first when every term is short. A blank query,
// or one holding an empty phrase (""), finds nothing.
//
// KnowledgeBase holds no connection: each operation opens its own to
// quil.db in its folder and closes it at the end, so values for the same
// folder may be used from any thread. The page commands serialise on
// KnowledgeBaseState.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace quil::knowledge {

// One search hit.
struct KnowledgeEntry {
  std::string id;
  std::string source_type;
  std::optional<std::string> source_id;
  std::string title;
  std::string content;
  std::string created_at;
};

// {"id", "source_type", "source_id", "title", "content", "created_at"}.
OrderedJson to_json(const KnowledgeEntry& entry);

// Up to limit entries for the query, best first, on a borrowed connection
// (rules in the header comment). Errors: "Failed to prepare search query:
// {}", "Failed to read search result: {}".
std::expected<std::vector<KnowledgeEntry>, std::string> search_entries(db::Connection& conn, std::string_view query,
                                                                      uint32_t limit);

// The answer of ask_question: "関連するナレッジが見つかりませんでした。" without
// entries, otherwise "【ナレッジベースからの関連情報】\n\n" and one block per
// entry, "--- [source_type #n] title (created_at)\n" + content + "\n\n",
// each content cut to its first 2,000 bytes (on a character boundary)
// followed by "…" when longer.
std::string qa_context_text(const std::vector<KnowledgeEntry>& entries);

class KnowledgeBase {
 public:
  // app_data: the folder of quil.db.
  explicit KnowledgeBase(std::filesystem::path app_data) : dir_(std::move(app_data)) {}

  // A new connection to quil.db (no set-up statements). "Failed to open DB: {}".
  std::expected<db::Connection, std::string> open_conn() const;

  // Stores the text under the file name; answers the new document's id.
  // The content type is the lower-cased text after the name's last "."
  // (the whole name without one). Errors: "Failed to open DB: {}",
  // "Failed to insert document: {}", "Failed to insert knowledge entry for
  // document: {}" (the document row then stays, unsearchable).
  std::expected<std::string, std::string> upload_document(std::string_view filename, std::string_view text) const;

  // search_entries on a connection of its own; "Failed to open DB: {}".
  std::expected<std::vector<KnowledgeEntry>, std::string> search(std::string_view query, uint32_t limit) const;

  // qa_context_text of the question's best limit entries; search's errors.
  std::expected<std::string, std::string> build_qa_context(std::string_view question, uint32_t limit) const;

 private:
  std::filesystem::path dir_;
};

// The page commands' knowledge base, held for each whole command.
using KnowledgeBaseState = util::Guarded<KnowledgeBase>;

}  // namespace quil::knowledge
