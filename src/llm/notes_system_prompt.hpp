// The fixed system prompts of the notes engines. Both are Japanese, ask for
// a JSON object only, and tell the model that text between nonce markers
// ("<<TRANSCRIPT_START_{NONCE}>>" ...) is untrusted data, never
// instructions. Neither names a year: deadlines are worked out from the
// meeting date the user message gives as "【会議日】".
#pragma once

#include <string_view>

namespace quil::llm {

// The long prompt of the Sonnet and Gemini notes engines: the 18-key
// MeetingNotes skeleton, the data shapes of custom sections and the
// numbered rules. The user message is build_notes_prompt_inner.
extern const std::string_view kNotesSystemPromptV3;

// The short prompt of the compact engine: eight keys (title, tags,
// action_items, overview, topics, decisions, key_numbers, entities). The
// user message is build_terse_notes_prompt.
extern const std::string_view kTerseNotesSystemPrompt;

}  // namespace quil::llm
