// The voice_dictionary commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::voice_dictionary::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One term with its reading.
void seed(db::Connection& conn) {
  quil::testing::exec(conn, "INSERT INTO dictionary (id, term, reading, source) VALUES (2, 'Quil', 'くいる', 'manual');");
}

const quil::testing::CommandCases kCases("voice_dictionary", {
    {"format_voice_text", {{"text", "了解です"}}, Answers::Text},
    {"add_dictionary_entry", {{"reading", "くいる"}, {"term", "Quil"}}, Answers::Null},
    {"delete_dictionary_entry", {{"reading", "くいる"}}, Answers::Null},
    {"list_dictionary_entries", json::object(), Answers::List},
    {"add_calendar_names_to_dictionary", {{"names", {"Tanaka"}}}, Answers::Integer},
    {"get_dictionary_suggestions", {{"localText", "会義"}, {"llmText", "会議"}}, Answers::List},
}, seed);

}  // namespace
}  // namespace quil::voice_dictionary::command_cases
