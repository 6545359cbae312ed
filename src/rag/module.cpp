#include "rag/module.hpp"

#include "rag/minutes_index.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "rag/commands.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::rag {
namespace {

using module::StepResult;

// Embeds the minutes whose text changed since their embedding was made, at
// most one request a second, on connections of its own.
StepResult start_embedding_backfill_thread(module::StartupContext& c) {
  auto models = c.try_state<rag::SearchModels>();
  std::optional<rag::Embedder> embed;
  if (models != nullptr && models->embedder) embed = models->embedder();
  if (!embed) {
    util::logger("quil::rag")->info("[rag] backfill: GEMINI_API_KEY not set, skipping");
    return {};
  }
  std::string path = (c.paths().app_data / db::kDbFileName).string();
  std::shared_ptr<const db::EncryptionKey> key;
  if (auto held = c.db()->lock()) key = (*held)->field_key();
  return c.start_startup_thread([path = std::move(path), embed = std::move(*embed),
                                 key = std::move(key)](std::stop_token stop) {
    rag::backfill_embeddings(path, embed, util::stoppable_sleeper(stop), key, stop);
    return std::expected<void, std::string>();
  });
}

}  // namespace

module::Module descriptor() {
  return {.name = "rag",
          .tables = {"minutes_fts", "minutes_embeddings"},
          .commands = {register_commands},
          .steps = {{"embedding back-fill thread", 380, start_embedding_backfill_thread}},
          .settings = {"calendar_rag_enabled"},
          .listen = listen};
}

}  // namespace quil::rag
