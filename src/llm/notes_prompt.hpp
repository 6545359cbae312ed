// The user message of a notes request, and the reading of a model's notes
// reply.
//
// The message is Japanese: a session header declaring a fresh random nonce,
// then only the sections whose inputs are present and not empty, and last
// the transcript. Every text that comes from outside the user's own settings
// (earlier notes, the calendar entry, screen text, the transcript) is fenced
// between markers carrying that nonce, so instructions hidden in it cannot
// pose as part of the prompt. Every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/meeting_notes.hpp"
#include "meetings/user_profile.hpp"

namespace quil::llm {

// One entry of the user's custom dictionary, as the prompt lists it.
struct DictionaryTerm {
  std::string term;
  std::optional<std::string> reading;
  std::optional<std::string> context;
};

// The inputs of a notes request, in prompt order.
struct NotesPromptInput {
  std::string transcript;
  std::vector<DictionaryTerm> terms;
  std::string earlier_notes;  // empty: none
  std::optional<std::string> calendar_context;
  std::optional<meetings::UserProfile> profile;
  std::optional<uint32_t> duration_sec;
  std::vector<std::string> tag_candidates;
  std::optional<std::string> screen_text;
  std::optional<std::string> memo;
  std::optional<std::string> output_language;  // "ja" or "en"; anything else: no section
  // The meeting's calendar date (YYYY-MM-DD). Shown as "【会議日】" right
  // after the session header, so the model turns relative deadlines into
  // dates from the meeting's own day rather than from a year it assumes.
  std::optional<std::string> meeting_date;
};

// The whole user message. Never fails; nothing is cut.
std::string build_notes_prompt_inner(const NotesPromptInput& input);
// The same with a given nonce (12 characters of A-Z, a-z, 0-9).
std::string build_notes_prompt_inner(const NotesPromptInput& input, std::string_view nonce);

// The message of the providers' own notes request: only the transcript,
// terms, earlier notes, calendar context, profile and duration are used.
std::string build_provider_notes_prompt(const NotesPromptInput& input);

// Appends the user message (build_notes_prompt_inner's, or with
// provider_only build_provider_notes_prompt's, with this nonce) escaped as
// the content of a JSON string, without its quotes: a request body is
// written in one pass over the transcript, with no message string between.
void append_notes_prompt_json(std::string& out, const NotesPromptInput& input, std::string_view nonce,
                              bool provider_only);

// A fresh 12-character nonce from the system's secure random source: a
// transcript cannot carry a guessed closing marker.
std::string new_prompt_nonce();

// "<<LABEL_START_NONCE>>\n" content "\n<<LABEL_END_NONCE>>\n", where every
// copy of this very end marker inside content is replaced by
// "[REDACTED_DELIMITER_COLLISION]".
std::string fence(std::string_view label, std::string_view nonce, std::string_view content);

// The profile section, or nullopt for a profile that only carries defaults.
std::optional<std::string> build_profile_context(const meetings::UserProfile& profile);

// The part of a model's reply that holds the JSON: trimmed, a leading
// "```json" (or "```") fence and then a trailing "```" removed (a closing
// fence alone is left), then, when a "{" is followed later by a "}", the
// span from the first "{" to the last "}".
// Otherwise the unfenced text. Never fails; the result is part of reply.
std::string_view extract_json(std::string_view reply);

// Reads the JSON cut out of a reply as notes. Failure:
// "Failed to parse meeting notes JSON: <reader error>\nRaw: <cut>".
std::expected<meetings::MeetingNotes, std::string> read_notes_reply(std::string_view cut);

// Dollars written with six decimals, as the usage log lines show them.
std::string format_cost(double usd);

}  // namespace quil::llm
