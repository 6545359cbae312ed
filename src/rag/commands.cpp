#include "rag/commands.hpp"

#include "db/db.hpp"
#include "db/protected_text.hpp"
#include "util/log.hpp"
#include "util/query_text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::rag {
namespace {

CommandResult run_search(CallContext& c) {
  auto [query, since_days] = c.args<std::string, std::optional<uint32_t>>("query", "sinceDays");
  if (auto ok = util::check_query_length(query); !ok) return std::unexpected(ok.error());
  auto file = db::store_file(c.state<db::DbState>());
  if (!file) return std::unexpected(file.error());
  auto conn = db::Connection::open(file->path);
  if (!conn) return std::unexpected(command_error(conn.error()).prefixed("Failed to open DB for RAG: "));
  conn->set_field_key(file->key);
  const SearchModels* models = c.try_state<SearchModels>();
  std::optional<Embedder> embed;
  if (models != nullptr && models->embedder) embed = models->embedder();
  if (!embed) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Gemini の API キーが設定されていません。設定 > API キー で登録してください。"});
  std::optional<JsonCompletion> rerank;
  if (models != nullptr && models->reranker) rerank = models->reranker();
  util::logger("quil::rag")
      ->info("[rag/hybrid] search query='{}' since_days={} at={}",
             db::text_is_protected(*conn) ? std::string("<protected>") : util::escape_for_log(query),
             since_days ? fmt::format("Some({})", *since_days) : std::string("None"), util::now_rfc3339());
  auto hits = hybrid_search(std::move(*conn), *embed, query, rerank ? &*rerank : nullptr,
                            SearchScope{.since_days = since_days});
  if (!hits) return std::unexpected(hits.error());
  OrderedJson out = OrderedJson::array();
  for (const RagResult& hit : *hits) out.push_back(to_json(hit));
  return out;
}

}  // namespace

void register_commands(CommandTable& table) { table.when_done("rag_hybrid_search", kNothing, run_search); }

}  // namespace quil::rag
