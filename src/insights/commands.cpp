#include "insights/commands.hpp"

#include "command/command.hpp"
#include "action_items/priorities.hpp"
#include "calendar/cache.hpp"
#include "db/db.hpp"
#include "insights/agent.hpp"
#include "insights/decision_log.hpp"
#include "insights/results.hpp"
#include "insights/suggestions.hpp"
#include "llm/notes_prompt.hpp"
#include "llm/runtime.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "util/query_text.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::insights {
namespace {

template <class F>
CommandResult with_insight_conn(db::DbState& state, F&& f) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return f(**held);
}

// The agent's context for one call: its own connections to the runtime's
// store file, each given the field key so protected notes read in clear.
AgentContext agent_context(CallContext& c, const llm::AppRuntime& runtime) {
  auto* encryption = c.try_state<security::EncryptionState>();
  std::filesystem::path dir = std::filesystem::path(runtime.db_path).parent_path();
  auto open = [dir, encryption]() -> std::expected<db::Connection, std::string> {
    auto conn = db::init_db(dir);
    if (!conn) return std::unexpected(conn.error().message());
    if (encryption != nullptr) {
      if (auto attached = security::attach_field_key(*encryption, *conn); !attached) {
        return std::unexpected(attached.error());
      }
    }
    return std::move(*conn);
  };
  return AgentContext{open, runtime.llm_registry.get(), llm::new_prompt_nonce, std::chrono::system_clock::now()};
}

CommandResult agent_answer(std::expected<OrderedJson, CommandError> answer) {
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

}  // namespace

namespace cmd {

CommandResult get_automation_rules(db::DbState& state) {
  return with_insight_conn(state, [](db::Connection& conn) -> CommandResult {
    auto rules = list_rules(conn);
    if (!rules) return std::unexpected(rules.error());
    OrderedJson out = OrderedJson::array();
    for (const AutomationRule& rule : *rules) out.push_back(to_json(rule));
    return out;
  });
}

CommandResult toggle_automation_rule(db::DbState& state, const std::string& id, bool enabled) {
  return with_insight_conn(state, [&](db::Connection& conn) -> CommandResult {
    auto done = toggle_rule(conn, id, enabled);
    if (!done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
}

CommandResult upsert_automation_rule(db::DbState& state, const AutomationRule& given,
                                     const automation::RuleSecretsSink& secrets) {
  AutomationRule rule = given;
  if (util::trim_white_space(rule.id).empty()) rule.id = util::new_uuid_v4();
  automation::AutomationRule checked{.id = rule.id,
                                     .action_type = rule.action_type,
                                     .action_config = rule.action_config,
                                     .conditions_json = rule.conditions_json,
                                     .actions_json = rule.actions_json};
  if (auto ready = automation::prepare_rule_for_save(checked, secrets); !ready) return std::unexpected(ready.error());
  rule.action_config = checked.action_config;
  rule.actions_json = checked.actions_json;
  return with_insight_conn(state, [&](db::Connection& conn) -> CommandResult {
    auto id = upsert_rule(conn, rule);
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  });
}

CommandResult get_insight_results(db::DbState& state) {
  return with_insight_conn(state, [](db::Connection& conn) -> CommandResult {
    auto rows = read_insight_rows(conn);
    if (!rows) return std::unexpected(rows.error());
    return group_insight_rows(conn, *rows);
  });
}

CommandResult decision_log_list_all(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock error: " + held.error().message()});
  auto decisions = aggregate_decisions(**held);
  if (!decisions) return std::unexpected(decisions.error());
  auto statuses = aggregate_action_statuses(**held);
  if (!statuses) return std::unexpected(statuses.error());
  OrderedJson out{{"decisions", OrderedJson::array()}, {"action_statuses", OrderedJson::array()}};
  for (const DecisionEntry& d : *decisions) out["decisions"].push_back(to_json(d));
  for (const ActionStatusEntry& s : *statuses) out["action_statuses"].push_back(to_json(s));
  return out;
}

CommandResult decision_log_stats(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock error: " + held.error().message()});
  auto decisions = aggregate_decisions(**held);
  if (!decisions) return std::unexpected(decisions.error());
  auto statuses = aggregate_action_statuses(**held);
  if (!statuses) return std::unexpected(statuses.error());
  return to_json(compute_stats(*decisions, *statuses));
}

}  // namespace cmd

namespace {

// The automation rules.
void register_insight_rule_commands(CommandTable& table) {
  table.at_once("get_automation_rules", kStore,
                [](CallContext& c) { return cmd::get_automation_rules(c.state<db::DbState>()); });
  table.at_once("toggle_automation_rule", kStore, [](CallContext& c) {
    auto [id, enabled] = c.args<std::string, bool>("id", "enabled");
    return cmd::toggle_automation_rule(c.state<db::DbState>(), id, enabled);
  });
  table.at_once("upsert_automation_rule", kStore, [](CallContext& c) {
    auto rule = c.arg_with("rule", [](const nlohmann::json& value) { return read_rule(value.dump()); });
    automation::RuleSecretsSink secrets;
    if (auto* keys = c.try_state<security::KeyManagerState>()) {
      secrets.set_secret = [keys](std::string_view key, std::string_view secret) -> std::expected<void, std::string> {
        auto held = keys->lock();
        if (!held) return std::unexpected(db::lock_error_text(held.error()));
        return (*held)->set_key(key, secret);
      };
    }
    return cmd::upsert_automation_rule(c.state<db::DbState>(), rule, secrets);
  });
}

// The insights and the decision log.
void register_insight_decision_commands(CommandTable& table) {
  table.at_once("get_insight_results", kStore,
                [](CallContext& c) { return cmd::get_insight_results(c.state<db::DbState>()); });
  table.at_once("decision_log_list_all", kStore,
                [](CallContext& c) { return cmd::decision_log_list_all(c.state<db::DbState>()); });
  table.at_once("decision_log_stats", kStore,
                [](CallContext& c) { return cmd::decision_log_stats(c.state<db::DbState>()); });
  // The same Anthropic JSON call today's ranking uses, its key looked up
  // afresh; the shared lock is let go before the model is asked.
  table.when_done("decision_log_detect_conflicts", kStore, [](CallContext& c) {
    const auto* model = c.try_state<action_items::RankingModel>();
    std::function<std::optional<ConflictCompletion>()> connect;
    if (model != nullptr && model->connect) connect = model->connect;
    return detect_decision_conflicts(c.state<db::DbState>(), connect, llm::new_prompt_nonce());
  });
}

// Pre-meeting suggestions, serialised by the engine's lock.
void register_insight_suggestion_commands(CommandTable& table) {
  table.at_once("generate_pre_meeting_suggestions", kStore, [](CallContext& c) -> CommandResult {
    auto& engine = c.state<SuggestionEngineState>();
    auto [title, participants] = c.args<std::string, std::vector<std::string>>("meetingTitle", "participants");
    auto held = engine.lock();
    if (!held) return std::unexpected(db::lock_error_text(held.error()));
    auto made = (*held)->pre_meeting_suggestions(title);
    if (!made) return std::unexpected(made.error());
    OrderedJson out = OrderedJson::array();
    for (const Suggestion& s : *made) out.push_back(to_json(s));
    return out;
  });
  table.at_once("get_suggestions", kStore, [](CallContext& c) -> CommandResult {
    auto held = c.state<SuggestionEngineState>().lock();
    if (!held) return std::unexpected(db::lock_error_text(held.error()));
    auto active = (*held)->get_active_suggestions();
    if (!active) return std::unexpected(active.error());
    OrderedJson out = OrderedJson::array();
    for (const Suggestion& s : *active) out.push_back(to_json(s));
    return out;
  });
  table.at_once("dismiss_suggestion", kStore, [](CallContext& c) -> CommandResult {
    auto& engine = c.state<SuggestionEngineState>();
    auto id = c.arg<std::string>("id");
    auto held = engine.lock();
    if (!held) return std::unexpected(db::lock_error_text(held.error()));
    auto done = (*held)->dismiss_suggestion(id);
    if (!done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
}

// The personal agent: each request on its own connections, one model call.
void register_insight_agent_commands(CommandTable& table) {
  table.when_done("agent_weekly_review", kNothing, [](CallContext& c) {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    (void)c.arg<std::string>("userId");
    return agent_answer(weekly_review(agent_context(c, runtime)));
  });
  table.when_done("agent_morning_brief", kNothing, [](CallContext& c) {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    (void)c.arg<std::string>("userId");
    AgentContext context = agent_context(c, runtime);
    auto next = [&context]() -> std::expected<std::optional<NextEvent>, std::string> {
      auto conn = context.open_store();
      if (!conn) return std::unexpected(conn.error());
      return next_cached_event(*conn, context.now);
    };
    return agent_answer(morning_brief(context, next));
  });
  table.when_done("agent_post_meeting_actions", kNothing, [](CallContext& c) {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [user_id, meeting_id] = c.args<std::string, std::string>("userId", "meetingId");
    return agent_answer(post_meeting_actions(agent_context(c, runtime), meeting_id));
  });
  table.when_done("agent_smart_search", kNothing, [](CallContext& c) {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [user_id, query] = c.args<std::string, std::string>("userId", "query");
    if (auto ok = util::check_query_length(query); !ok) return CommandResult(std::unexpected(ok.error()));
    return agent_answer(smart_search(agent_context(c, runtime), query));
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_insight_rule_commands(table);
  register_insight_decision_commands(table);
  register_insight_suggestion_commands(table);
  register_insight_agent_commands(table);
}

}  // namespace quil::insights
