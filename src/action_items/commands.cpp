#include "action_items/commands.hpp"

#include "action_items/item_views.hpp"
#include "action_items/priorities.hpp"
#include "action_items/tracker.hpp"
#include "command/command.hpp"
#include "util/white_space.hpp"

namespace quil::action_items {
namespace {

// Runs f with the locked shared connection; its answer, or the lock's text.
template <class F>
CommandResult with_item_conn(db::DbState& state, F&& f) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return f(**held);
}

CommandResult item_list_json(const std::expected<std::vector<ActionItemView>, std::string>& items) {
  if (!items) return std::unexpected(items.error());
  OrderedJson out = OrderedJson::array();
  for (const ActionItemView& item : *items) out.push_back(to_json(item));
  return out;
}

template <class E>
CommandResult item_null_or_error(const std::expected<void, E>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

std::expected<std::vector<meetings::SubTask>, std::string> decode_page_subtasks(const nlohmann::json& value) {
  auto read = meetings::read_subtasks(value.dump());
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// A list command over the shared connection, of every item.
template <class List>
void add_item_list(CommandTable& table, std::string name, List list) {
  table.at_once(std::move(name), kStore, [list](CallContext& c) {
    return with_item_conn(c.state<db::DbState>(), [&](db::Connection& conn) { return item_list_json(list(conn)); });
  });
}

// The same of the items the text argument key names. The argument is read
// before the connection is locked: a wrong one is refused, and a refusal
// thrown while the lock is held would break it for every later command.
template <class List>
void add_item_list_of(CommandTable& table, std::string name, const char* key, List list) {
  table.at_once(std::move(name), kStore, [key, list](CallContext& c) {
    const auto value = c.arg<std::string>(key);
    return with_item_conn(c.state<db::DbState>(),
                          [&](db::Connection& conn) { return item_list_json(list(conn, value)); });
  });
}

}  // namespace

namespace cmd {

CommandResult create_action_item(db::DbState& state, const std::string& task,
                                 const std::optional<std::string>& assignee,
                                 const std::optional<std::string>& deadline,
                                 const std::optional<std::string>& priority,
                                 const std::optional<std::string>& project) {
  if (util::trim_white_space(task).empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "タスク内容が空です"});
  return with_item_conn(state, [&](db::Connection& conn) -> CommandResult {
    auto id = create_manual_item(conn, task, assignee.value_or(""), deadline, priority.value_or("medium"), project);
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  });
}

CommandResult set_action_scheduled(db::DbState& state, const std::string& id,
                                   const std::optional<std::string>& scheduled_at) {
  std::optional<std::string> trimmed;
  if (scheduled_at) {
    std::string_view t = util::trim_white_space(*scheduled_at);
    if (!t.empty()) trimmed = std::string(t);
  }
  return with_item_conn(state, [&](db::Connection& conn) { return item_null_or_error(set_scheduled(conn, id, trimmed)); });
}

CommandResult update_action_meta(db::DbState& state, const std::string& id,
                                 const std::optional<std::string>& description,
                                 const std::vector<meetings::SubTask>& subtasks) {
  std::vector<meetings::SubTask> kept;
  for (const meetings::SubTask& subtask : subtasks) {
    if (!util::trim_white_space(subtask.title).empty()) kept.push_back(subtask);
  }
  std::optional<std::string> subtasks_json;
  if (!kept.empty()) subtasks_json = compact_json(meetings::to_json(kept));
  std::optional<std::string> trimmed;
  if (description) {
    std::string_view t = util::trim_white_space(*description);
    if (!t.empty()) trimmed = std::string(t);
  }
  return with_item_conn(state, [&](db::Connection& conn) {
    return item_null_or_error(set_user_action_meta(conn, id, trimmed, subtasks_json));
  });
}

}  // namespace cmd

namespace {

// The lists of action items: all, by meeting, company, assignee, overdue.
void register_item_list_commands(CommandTable& table) {
  add_item_list(table, "get_action_items", [](db::Connection& conn) { return get_all_items(conn); });
  add_item_list_of(table, "get_meeting_action_items", "meetingId", get_items_by_meeting);
  add_item_list_of(table, "get_action_items_by_company", "entityId", get_items_by_company);
  add_item_list_of(table, "get_action_items_by_assignee", "assignee", get_items_by_assignee);
  add_item_list(table, "get_overdue_action_items", [](db::Connection& conn) { return get_overdue_items(conn); });
}

// Creating, editing and deleting an action item.
void register_item_edit_commands(CommandTable& table) {
  table.at_once("create_action_item", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    auto [task, assignee, deadline, priority, project] =
        c.args<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
               std::optional<std::string>>("task", "assignee", "deadline", "priority", "project");
    return cmd::create_action_item(state, task, assignee, deadline, priority, project);
  });
  table.at_once("update_action_item", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    auto [id, task, assignee, deadline, priority, project] =
        c.args<std::string, std::string, std::string, std::optional<std::string>, std::string,
               std::optional<std::string>>("id", "task", "assignee", "deadline", "priority", "project");
    return with_item_conn(state, [&](db::Connection& conn) {
      return item_null_or_error(update_item(conn, id, task, assignee, deadline, priority, project));
    });
  });
  table.at_once("mark_action_item_done", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    auto [id, done] = c.args<std::string, bool>("id", "done");
    return with_item_conn(state, [&](db::Connection& conn) { return item_null_or_error(mark_done(conn, id, done)); });
  });
  table.at_once("set_action_scheduled", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    auto [id, scheduled_at] = c.args<std::string, std::optional<std::string>>("id", "scheduledAt");
    return cmd::set_action_scheduled(state, id, scheduled_at);
  });
  table.at_once("update_action_meta", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    auto [id, description] = c.args<std::string, std::optional<std::string>>("id", "description");
    auto subtasks = c.arg_with("subtasks", decode_page_subtasks);
    return cmd::update_action_meta(state, id, description, subtasks);
  });
  table.at_once("delete_action_item", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    auto id = c.arg<std::string>("id");
    return with_item_conn(state, [&](db::Connection& conn) { return item_null_or_error(delete_item(conn, id)); });
  });
}

// Today's priorities and the user's own ranks.
void register_item_priority_commands(CommandTable& table) {
  table.when_done("prioritize_today_actions", kStore, [](CallContext& c) -> CommandResult {
    auto& state = c.state<db::DbState>();
    const RankingModel* model = c.try_state<RankingModel>();
    return item_null_or_error(prioritize_today_actions(state, model != nullptr ? *model : RankingModel{}));
  });
  table.at_once("get_task_priorities", kStore, [](CallContext& c) -> CommandResult {
    auto rows = get_task_priorities(c.state<db::DbState>());
    if (!rows) return std::unexpected(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const TaskPriorityRow& row : *rows) out.push_back(to_json(row));
    return out;
  });
  table.at_once("get_task_user_ranks", kStore, [](CallContext& c) -> CommandResult {
    auto ranks = get_task_user_ranks(c.state<db::DbState>());
    if (!ranks) return std::unexpected(ranks.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& [id, rank] : *ranks) out.push_back(OrderedJson::array({id, rank}));
    return out;
  });
  table.at_once("set_task_user_rank", kStore, [](CallContext& c) -> CommandResult {
    auto& state = c.state<db::DbState>();
    auto [id, rank] = c.args<std::string, int64_t>("actionItemId", "rank");
    return item_null_or_error(set_task_user_rank(state, id, rank));
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_item_list_commands(table);
  register_item_edit_commands(table);
  register_item_priority_commands(table);
}

}  // namespace quil::action_items
