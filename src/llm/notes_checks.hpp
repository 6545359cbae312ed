// Checks of a model's notes before anything is stored: whether a transcript
// is worth sending at all, whether the notes are a refusal or empty, which
// numbers in them the transcript never mentions, and which named entities
// cannot be traced to the transcript, the user's memo or the roster.
//
// (Cutting the JSON out of a reply is extract_json in notes_prompt.hpp.)
//
// Every function is pure: no state, no files, no logging; thread-safe.
// Texts are UTF-8; "trimmed" removes Unicode white space from both ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/meeting_notes.hpp"

namespace quil::llm {

// The Japanese fragments a model writes when it declines to take notes.
inline constexpr std::string_view kRefusalPhrases[] = {"申し訳", "提供いただ", "空文字列のみ", "処理できません",
                                                       "お手伝いできません"};

// True when fewer than 100 characters (Unicode scalar values, not bytes)
// remain after trimming.
bool is_transcript_too_short(std::string_view transcript);

// True when the notes must not be used: the trimmed summary is empty, the
// summary holds a refusal phrase, or the first decision's content does.
// Nothing else is examined.
bool is_hallucinated_notes(const meetings::MeetingNotes& notes);

// The numbers written in text, left to right: runs of decimal digits (any
// script's, so full-width digits count) joined by single "." or ","
// between digits, each with its commas removed ("1,234.5" gives "1234.5").
std::vector<std::string> extract_number_tokens(std::string_view text);

// A number in the notes that the transcript does not contain.
struct NumericFinding {
  std::string path;   // "decisions[2].content"
  std::string token;  // "2025"
  bool operator==(const NumericFinding&) const = default;
};

// Every number token of 2 bytes or more in the notes' title, summary,
// action items (task, description), decisions (content, context), key
// numbers (value, context) and discussions (topic, key points) that is not
// a substring of the transcript with its commas removed, in that walk
// order; a token is reported once per field it occurs in. Changes nothing.
std::vector<NumericFinding> find_numeric_hallucinations(const meetings::MeetingNotes& notes, std::string_view transcript);

// The entities whose trimmed name is not empty and occurs in the
// transcript, or in the memo, or equals a trimmed roster name exactly
// (all case-sensitive); order kept, kept entities unchanged.
std::vector<meetings::Entity> filter_hallucinated_entities(std::vector<meetings::Entity> entities, std::string_view transcript,
                                                 const std::vector<std::string>& roster,
                                                 const std::optional<std::string>& memo);

}  // namespace quil::llm
