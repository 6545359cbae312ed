// The tags commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::tags::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One tag, on m1.
void seed(db::Connection& conn) {
  quil::testing::exec(conn,
                      "INSERT INTO tags (id, name, created_at) VALUES ('t1', '定例', '2025-03-04T00:00:00+00:00');"
                      "INSERT INTO meeting_tags (meeting_id, tag_id, source, created_at) "
                      "VALUES ('m1', 't1', 'auto', '2025-03-04T00:00:00+00:00');");
}

const quil::testing::CommandCases kCases("tags", {
    {"get_tags", json::object(), Answers::List},
    {"create_tag", {{"name", "新しいタグ"}}, Answers::Object},
    {"delete_tag", {{"tagId", "t-none"}}, Answers::Null},
    {"get_tags_for_meeting", {{"meetingId", "m1"}}, Answers::List},
    {"set_meeting_tags", {{"meetingId", "m1"}, {"tagIds", {"t1"}}}, Answers::List},
    {"remove_meeting_tag", {{"meetingId", "m1"}, {"tagId", "t-none"}}, Answers::List},
    {"set_meeting_tags_bulk", {{"meetingIds", {"m1"}}, {"tagIds", {"t1"}}}, Answers::Object},
    {"get_meeting_ids_by_tag", {{"tagName", "定例"}}, Answers::List},
}, seed);

}  // namespace
}  // namespace quil::tags::command_cases
