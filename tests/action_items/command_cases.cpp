// The action_items commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::action_items::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One overdue item of m1 with its rank (the rewards' cases complete it).
void seed(db::Connection& conn) {
  quil::testing::exec(conn,
                      "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline) "
                      "VALUES ('a1', 'm1', '予算会議', '田中', '見積もり', '2000-01-01');"
                      "INSERT INTO task_priority (action_item_id, ai_rank, user_rank, updated_at) "
                      "VALUES ('a1', 0, 1, '2025-03-04');");
}

const quil::testing::CommandCases kCases("action_items", {
    // One item seeded; the knowledge cases seed the company e1 that m1 names.
    {"get_action_items", json::object(), Answers::List},
    {"get_meeting_action_items", {{"meetingId", "m1"}}, Answers::List},
    {"get_action_items_by_company", {{"entityId", "e1"}}, Answers::List},
    {"get_action_items_by_assignee", {{"assignee", "田中"}}, Answers::List},
    {"get_overdue_action_items", json::object(), Answers::List},
    {"create_action_item", {{"task", "資料作成"}}, Answers::Text},
    {"update_action_item", {{"id", "a1"}, {"task", "見積もり"}, {"assignee", "田中"}, {"priority", "high"}}, Answers::Null},
    {"mark_action_item_done", {{"id", "a1"}, {"done", true}}, Answers::Null},
    {"set_action_scheduled", {{"id", "a1"}, {"scheduledAt", "2025-03-05T09:00"}}, Answers::Null},
    {"update_action_meta", {{"id", "a1"}, {"description", "説明"}, {"subtasks", {{{"title", "下書き"}, {"done", false}}}}}, Answers::Null},
    {"delete_action_item", {{"id", "a1"}}, Answers::Null},
    {"prioritize_today_actions", json::object(), Answers::Null},
    {"get_task_priorities", json::object(), Answers::List},
    {"get_task_user_ranks", json::object(), Answers::List},
    {"set_task_user_rank", {{"actionItemId", "a1"}, {"rank", 1}}, Answers::Null},
}, seed);

}  // namespace
}  // namespace quil::action_items::command_cases
