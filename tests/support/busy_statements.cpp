#include "support/busy_statements.hpp"

#include <sqlite3.h>

namespace quil::testing {

std::vector<std::string> busy_statements(db::Connection& conn) {
  std::vector<std::string> busy;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn.raw(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn.raw(), stmt)) {
    if (sqlite3_stmt_busy(stmt) == 0) continue;
    const char* sql = sqlite3_sql(stmt);
    busy.emplace_back(sql != nullptr ? sql : "<no sql>");
  }
  return busy;
}

std::vector<std::string> busy_statements(db::DbState& state) {
  auto held = state.lock();
  if (!held) return {"<" + db::lock_error_text(held.error()) + ">"};
  return busy_statements(**held);
}

}  // namespace quil::testing
