// Today's order of the open action items: one language-model ranking of
// every open item into task_priority (ai_rank, reason), beside the rank the
// user sets by hand (user_rank). A ranking never touches a user rank and a
// user rank never touches the model's.
//
// Rows are keyed by the item's id and never deleted, so a rank outlives the
// item's completion. An item keeps its id when its meeting's notes are
// saved again (carry_over.hpp), so its ranks stay with it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "action_items/item_views.hpp"
#include "db/db.hpp"
#include "util/error_kind.hpp"

namespace quil::action_items {

// One JSON answer of the language model for a system text and one user
// message, or the client's error (with its kind). Blocks its thread.
using JsonCompletion =
    std::function<std::expected<nlohmann::json, CommandError>(std::string_view system, std::string_view user)>;

// Managed state: how a ranking reaches the model. connect answers none
// when no model key is configured (a ranking then does nothing).
struct RankingModel {
  std::function<std::optional<JsonCompletion>()> connect;
};

struct TaskPriorityRow {
  std::string action_item_id;
  std::optional<int64_t> ai_rank;
  std::optional<int64_t> user_rank;
  std::optional<std::string> reason;
};

OrderedJson to_json(const TaskPriorityRow& row);

// The model's instructions (Japanese, nine sentences).
extern const std::string_view kPrioritySystemPrompt;

// The model's input: one compact JSON array, one object per item, keys
// context, deadline, id, meeting, overdue, priority, task.
std::string priority_input(const std::vector<ActionItemView>& open_items);

// The ranking run. Lists the items (lock held), keeps the open ones, asks
// the model without any lock held, then writes one row per accepted entry
// of the reply's "ranked" array (an id that was sent), ai_rank counting
// accepted entries from 0, all under one lock. Nothing open, no model key,
// or no usable "ranked" array: success, nothing written. Errors: "Lock
// error: ...", the listing's text, "Sonnet 優先順位生成失敗: <client
// error>" of the client's kind, "upsert: <db error>" (rows already written
// stay).
std::expected<void, CommandError> prioritize_today_actions(db::DbState& state, const RankingModel& model);

// Every row, in the order the store yields them. Errors: "Lock error: ...",
// "prepare: ", "query: ", "row: " with the db error, each of the store's
// kind.
std::expected<std::vector<TaskPriorityRow>, CommandError> get_task_priorities(db::DbState& state);
// (id, user_rank) of the rows that have a user rank.
std::expected<std::vector<std::pair<std::string, int64_t>>, CommandError> get_task_user_ranks(db::DbState& state);
// Stores the user's rank, creating the row when missing; the model's rank
// and reason stay. Error: "set_task_user_rank: <db error>".
std::expected<void, CommandError> set_task_user_rank(db::DbState& state, std::string_view action_item_id, int64_t rank);

}  // namespace quil::action_items
