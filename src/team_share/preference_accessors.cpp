#include "team_share/preference_accessors.hpp"

namespace quil::team_share {

PrefResult<bool> get_auto_team_share_enabled(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_auto_team_share_enabled", "auto_team_share_enabled", true);
}

}  // namespace quil::team_share
