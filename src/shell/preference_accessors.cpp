#include "shell/preference_accessors.hpp"

#include "util/json.hpp"

namespace quil::shell {

PrefResult<void> set_floating_bar_position(db::Connection& conn, std::string_view position_json) {
  if (auto parsed = util::parse_json(position_json); !parsed) {
    return std::unexpected("invalid floating_bar_position json: " + parsed.error());
  }
  return db::write_pref(conn, "set_floating_bar_position", "floating_bar_position", db::text_json(position_json));
}

}  // namespace quil::shell
