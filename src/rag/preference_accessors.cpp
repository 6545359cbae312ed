#include "rag/preference_accessors.hpp"

namespace quil::rag {

PrefResult<bool> get_calendar_rag_enabled(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_calendar_rag_enabled", "calendar_rag_enabled", true);
}

}  // namespace quil::rag
