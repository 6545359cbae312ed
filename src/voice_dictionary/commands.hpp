// The voice dictionary's page commands, answered at once with DbState:
// format_voice_text (text), add_dictionary_entry (reading, term),
// delete_dictionary_entry (reading), list_dictionary_entries,
// add_calendar_names_to_dictionary (names) and get_dictionary_suggestions
// (localText, llmText; touches nothing).
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::voice_dictionary {

void register_commands(CommandTable& table);

}  // namespace quil::voice_dictionary
