// The action items' page commands: the lists (all, one meeting, one
// company, one assignee, overdue), creating, editing, finishing,
// scheduling, detailing and deleting items, and today's ranking with the
// user's own ranks. All but prioritize_today_actions answer at once under
// the DbState lock; the ranking runs by itself and holds no lock while the
// model thinks (it needs the managed RankingModel).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::action_items {

void register_commands(CommandTable& table);

namespace cmd {

// "タスク内容が空です" for a blank task, before the lock.
CommandResult create_action_item(db::DbState& state, const std::string& task,
                                 const std::optional<std::string>& assignee,
                                 const std::optional<std::string>& deadline,
                                 const std::optional<std::string>& priority,
                                 const std::optional<std::string>& project);
// scheduled_at is trimmed; blank or absent clears it.
CommandResult set_action_scheduled(db::DbState& state, const std::string& id,
                                   const std::optional<std::string>& scheduled_at);
// Subtasks with a blank title are dropped; none left clears them. A blank
// or absent description clears it. Both are always written.
CommandResult update_action_meta(db::DbState& state, const std::string& id,
                                 const std::optional<std::string>& description,
                                 const std::vector<meetings::SubTask>& subtasks);

}  // namespace cmd
}  // namespace quil::action_items
