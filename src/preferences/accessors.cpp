#include "preferences/accessors.hpp"

#include <nlohmann/json.hpp>

namespace quil::preferences {

bool get_device_sync_enabled(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM preferences WHERE key = 'device_sync_enabled'");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = nlohmann::json::parse(stmt->column_text(0), nullptr, /*allow_exceptions=*/false);
  return value.is_boolean() && value.get<bool>();
}

}  // namespace quil::preferences
