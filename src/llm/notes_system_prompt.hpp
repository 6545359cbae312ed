// The fixed system prompts of the notes engines. Both are Japanese, ask for
// a JSON object only, and tell the model that text between nonce markers
// ("<<TRANSCRIPT_START_{NONCE}>>" ...) is untrusted data, never
// instructions. Neither names a year: deadlines are worked out from the
// meeting date the user message gives as "【会議日】".
#pragma once

#include <string>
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

// The descriptions one compact notes prompt gives its free-text keys.
struct CompactNotesWording {
  std::string_view meeting_type;  // empty: no "meeting_type" key
  std::string_view summary;
  std::string_view suggestions;
  std::string_view open_questions;
  std::string_view risks;
};

// The reply skeleton the compact notes prompts of the Gemini and Sonnet
// clients share: the heading "## 出力スキーマ（JSONのみ。マークダウン・
// コードブロック禁止）", the MeetingNotes keys with their shapes in reply
// order and the wording's descriptions, then a blank line.
std::string compact_notes_schema(const CompactNotesWording& wording);

}  // namespace quil::llm
