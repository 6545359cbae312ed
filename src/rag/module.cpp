#include "rag/module.hpp"

#include "rag/minutes_index.hpp"

#include <atomic>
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
#include "rag/schema.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::rag {
namespace {

using module::StepResult;

// What the key-saving command announces (security's set_api_key), with the
// secret's name: {"name": "gemini_api_key"}. Never the value.
constexpr std::string_view kKeySavedEvent = "secrets://key-saved";

// Starts the back-fill on a start-up thread with this embedder.
StepResult start_embedding_backfill(module::StartupContext& c, rag::Embedder embed) {
  std::string path = (c.paths().app_data / db::kDbFileName).string();
  std::shared_ptr<const db::EncryptionKey> key;
  if (auto held = c.db()->lock()) key = (*held)->field_key();
  return c.start_startup_thread([path = std::move(path), embed = std::move(embed),
                                 key = std::move(key)](std::stop_token stop) {
    rag::backfill_embeddings(path, embed, util::stoppable_sleeper(stop), key, stop);
    return std::expected<void, std::string>();
  });
}

// Embeds the minutes whose text changed since their embedding was made, at
// most one request a second, on connections of its own. Without a Gemini
// key it runs once one is saved in 設定 (no restart), at most once a start.
StepResult start_embedding_backfill_thread(module::StartupContext& c) {
  auto models = c.try_state<rag::SearchModels>();
  if (models == nullptr || !models->embedder) return {};
  if (auto embed = models->embedder()) return start_embedding_backfill(c, std::move(*embed));
  util::logger("quil::rag")->info("[rag] backfill: GEMINI_API_KEY not set, skipping until a Gemini key is saved");
  auto started = std::make_shared<std::atomic<bool>>(false);
  c.listen(std::string(kKeySavedEvent), [&c, models, started](const nlohmann::json& payload) {
    if (!payload.is_object() || payload.value("name", std::string()) != "gemini_api_key") return;
    if (started->exchange(true)) return;
    auto embed = models->embedder();
    if (!embed) {
      started->store(false);  // the saved key does not serve (an unusable address): the next save tries again
      return;
    }
    util::logger("quil::rag")->info("[rag] backfill: a Gemini key was saved, starting");
    if (auto begun = start_embedding_backfill(c, std::move(*embed)); !begun) {
      util::logger("quil::rag")->warn("[rag] backfill not started: {}", begun.error().message);
    }
  });
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "rag",
          .tables = {"minutes_fts", "minutes_embeddings"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"embedding back-fill thread", {"minutes search models", "field-encryption key"}, start_embedding_backfill_thread}},
          .settings = {"calendar_rag_enabled"},
          .listen = listen};
}

}  // namespace quil::rag
