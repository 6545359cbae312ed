#include "knowledge/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "knowledge/ask.hpp"
#include "knowledge/ask_commands.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/dashboard.hpp"
#include "knowledge/entity_mentions.hpp"
#include "knowledge/kb.hpp"
#include "knowledge/schema.hpp"
#include "util/log.hpp"

namespace quil::knowledge {
namespace {

using module::StepResult;

StepResult start_entity_backfill_thread(module::StartupContext& c) {
  return c.start_startup_thread(
      [db = c.db()](std::stop_token stop) { return knowledge::run_startup_entity_backfill(*db, stop); });
}

}  // namespace

module::Module descriptor() {
  return {.name = "knowledge",
          .tables = {"entities", "entity_mentions", "entity_meeting_links", "knowledge_entries", "knowledge_fts", "chat_sessions", "chat_messages", "corrections", "documents"},
          .create_tables = create_tables,
          .commands = {register_commands, register_ask_commands},
          .steps = {{"entity back-fill thread", {"device id"}, start_entity_backfill_thread}},
          .listen = listen};
}

}  // namespace quil::knowledge
