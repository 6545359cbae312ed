#include "action_items/schema.hpp"

#include "action_items/tracker.hpp"

namespace quil::action_items {
namespace {

const std::string_view kTaskPriorityTable = R"SQL(
CREATE TABLE IF NOT EXISTS task_priority (
  action_item_id TEXT PRIMARY KEY,
  ai_rank INTEGER,
  reason TEXT,
  user_rank INTEGER,
  updated_at TEXT
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  // Its errors name the statement that failed.
  if (auto done = create_action_items_table(conn); !done) {
    return std::unexpected(db::DbError{db::DbError::Kind::Sqlite, 0, done.error()});
  }
  return conn.exec_batch(kTaskPriorityTable);
}

}  // namespace quil::action_items
