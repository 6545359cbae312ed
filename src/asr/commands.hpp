// The speech-recognition page commands: scribe_has_key and
// scribe_transcribe_wav (run on the task runtime), the on-device commands
// asr_transcribe, asr_download_model, asr_model_available,
// asr_recommended_mode and asr_benchmark, and the dictionary commands
// add_dictionary_term, get_dictionary_terms and remove_dictionary_term
// (answered at once with DbState).
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::asr {

void register_commands(CommandTable& table);

}  // namespace quil::asr
