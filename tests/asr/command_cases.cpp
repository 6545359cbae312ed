// The asr commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::asr::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One term of the recognition dictionary.
void seed(db::Connection& conn) {
  quil::testing::exec(conn, "INSERT INTO dictionary (id, term) VALUES (1, 'Quil');");
}

const quil::testing::CommandCases kCases("asr", {
    // Speech recognition
    {"add_dictionary_term", {{"term", "Kubernetes"}}, Answers::Integer},
    {"get_dictionary_terms", json::object(), Answers::List},
    {"remove_dictionary_term", {{"id", 1}}, Answers::Null},
    {"asr_model_available", json::object(), Answers::Boolean},
    {"asr_benchmark", json::object(), Answers::Object},
    {"asr_recommended_mode", json::object(), Answers::Text},
    {"scribe_has_key", json::object(), Answers::Boolean},

    // On-device recognition is not built in, and no WAV or key is set up for
    // the batch service.
    {"asr_transcribe", {{"audio", {1, -1}}, {"sampleRate", 16000}}, Answers::Refusal},
    {"asr_download_model", json::object(), Answers::Refusal},
    {"scribe_transcribe_wav", json::object(), Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::asr::command_cases
