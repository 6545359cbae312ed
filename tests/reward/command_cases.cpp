// The reward commands' cases for the command table's test
// (support/command_cases.hpp).
#include "reward/shrines.hpp"
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::reward::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// The shrine catalogue and one seal.
void seed(db::Connection& conn) {
  quil::testing::exec(conn,
                      "INSERT INTO goshuin (shrine_id, awarded_at) VALUES ('atsuta-jingu', '2025-03-04T10:00:00+00:00');");
  seed_shrines(conn);
}

const quil::testing::CommandCases kCases("reward", {
    // The action items' cases seed a1.
    {"get_companion", json::object(), Answers::Object},
    {"set_companion_kind", {{"kind", "koma"}}, Answers::Object},
    {"get_pilgrimage_state", json::object(), Answers::Object},
    {"get_shrines", json::object(), Answers::List},
    {"get_goshuin", json::object(), Answers::List},
    {"set_goshuin_photo", {{"shrineId", "ise-jingu"}, {"photoPath", "/etc/passwd"}}, Answers::Null},
    {"award_task_completion", {{"actionItemId", "a1"}}, Answers::Object},
}, seed);

}  // namespace
}  // namespace quil::reward::command_cases
