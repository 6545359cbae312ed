#include "llm/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "action_items/overdue.hpp"
#include "action_items/priorities.hpp"
#include "action_items/tracker.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "knowledge/ask.hpp"
#include "knowledge/dashboard.hpp"
#include "knowledge/entity_mentions.hpp"
#include "knowledge/kb.hpp"
#include "llm/gemini.hpp"
#include "llm/notes_checks.hpp"
#include "llm/notes_engine.hpp"
#include "llm/runtime.hpp"
#include "llm/sonnet.hpp"
#include "rag/commands.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::llm {
namespace {

using module::StepResult;

// The language-model runtime, always: the analyst tools need only its store
// path, and the model calls look their keys up when they run.
StepResult create_llm_runtime(module::StartupContext& c) {
  std::string db_path = (c.paths().app_data / db::kDbFileName).string();
  c.manage_new<llm::AppRuntime>(llm::AppRuntime::with_keys(std::move(db_path), security::startup_keys(c)));
  return {};
}
// Today's ranking of the action items asks Claude for JSON, with the key
// looked up afresh at every run.
StepResult register_ranking_model(module::StartupContext& c) {
  c.manage(std::make_shared<action_items::RankingModel>(action_items::RankingModel{
      [keys = security::startup_keys(c)]() -> std::optional<action_items::JsonCompletion> {
        auto client = llm::SonnetClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view system, std::string_view user) {
          return client.complete_json(system, user);
        };
      }}));
  return {};
}
// The minutes search embeds with Gemini and reranks with Claude, each
// client made afresh per search from the key configured then.
StepResult register_search_models(module::StartupContext& c) {
  c.manage(std::make_shared<rag::SearchModels>(rag::SearchModels{
      [keys = security::startup_keys(c)]() -> std::optional<rag::Embedder> {
        auto client = llm::GeminiClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view text) -> std::expected<std::vector<float>, std::string> {
          auto embedding = client.embed_text(text);
          if (!embedding) return std::unexpected(embedding.error().message());
          return std::move(*embedding);
        };
      },
      [keys = security::startup_keys(c)]() -> std::optional<rag::JsonCompletion> {
        auto client = llm::SonnetClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view system, std::string_view user) {
          return client.complete_json(system, user);
        };
      }}));
  return {};
}
// Answers to the ask page's questions are written by Gemini, the client
// made afresh per question from the key configured then; the answer
// streams to the page as the model writes it.
StepResult register_ask_models(module::StartupContext& c) {
  c.manage(std::make_shared<knowledge::AskModels>(knowledge::AskModels{
      [keys = security::startup_keys(c)]() -> std::optional<knowledge::AnswerWriter> {
        auto client = llm::GeminiClient::from_keychain_or_env(keys);
        if (!client) return std::nullopt;
        return [client = std::move(*client)](std::string_view system, std::string_view user, uint32_t max_tokens,
                                             const knowledge::AnswerDelta& on_delta)
                   -> std::expected<std::string, CommandError> {
          auto text = client.stream_text(system, user, max_tokens, on_delta);
          if (!text) return std::unexpected(command_error(text.error()));
          return std::move(*text);
        };
      }}));
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "llm",
          .steps = {{"language-model runtime", {"secret store"}, create_llm_runtime},
                    {"action-item ranking model", {}, register_ranking_model},
                    {"minutes search models", {}, register_search_models},
                    {"ask models", {}, register_ask_models}}};
}

}  // namespace quil::llm
