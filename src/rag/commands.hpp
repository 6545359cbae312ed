// The search page's command:
//
//   rag_hybrid_search {query, sinceDays?}  -> up to three hits (rag/hybrid.hpp)
//
// Errors the page sees: "DB lock poisoned: {}", "DB has no file path
// (in-memory?)", "Failed to open DB for RAG: {}", "GEMINI_API_KEY not
// configured".
#pragma once

#include <functional>
#include <optional>

#include "command/command.hpp"
#include "rag/hybrid.hpp"

namespace quil::rag {

// Managed state: how a search reaches its models, asked afresh at every
// search. embedder answers none without an embedding key (the search is
// then refused); reranker none without a rerank key (the hits then keep
// the hybrid order). Without this state neither exists.
struct SearchModels {
  std::function<std::optional<Embedder>()> embedder;
  std::function<std::optional<JsonCompletion>()> reranker;
};

void register_commands(CommandTable& table);

}  // namespace quil::rag
