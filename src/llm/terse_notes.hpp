// The compact notes engine's request and reply: the user message, the small
// eight-key record the model answers with (TerseNotes), its lenient reading
// and its conversion into MeetingNotes, and the one OpenAI exchange that
// ties them together.
//
// The reply record is read strictly by type (a text needs a JSON string, a
// list an array, "done" a boolean) but every key may be missing; a key
// given twice fails ("duplicate field `unit`" also when both "unit" and its
// other name "metric" are given). The conversion drops blank entries and
// leaves every MeetingNotes field the record has no source for empty.
//
// All functions but generate_terse_notes are pure; every one is
// thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/meeting_notes.hpp"

namespace quil::llm {

class GptNotesClient;

struct TerseActionItem {
  std::string task;
  std::optional<std::string> assignee;
  std::optional<std::string> context;
  std::optional<std::string> due;  // YYYY-MM-DD by the prompt's rule
  bool done = false;
  bool operator==(const TerseActionItem&) const = default;
};

struct TerseTopic {
  std::string title;
  std::vector<std::string> bullets;
  bool operator==(const TerseTopic&) const = default;
};

struct TerseDecision {
  std::string content;
  std::optional<std::string> owner;
  std::optional<std::string> context;
  bool operator==(const TerseDecision&) const = default;
};

struct TerseKeyNumber {
  std::string value;
  std::optional<std::string> unit;  // also read from "metric"
  std::optional<std::string> context;
  bool operator==(const TerseKeyNumber&) const = default;
};

struct TerseEntity {
  std::string name;
  std::string type;
  std::optional<std::string> role;
  bool operator==(const TerseEntity&) const = default;
};

struct TerseNotes {
  std::string title;
  std::vector<std::string> tags;
  std::vector<TerseActionItem> action_items;
  std::vector<std::string> overview;
  std::vector<TerseTopic> topics;
  std::vector<TerseDecision> decisions;
  std::vector<TerseKeyNumber> key_numbers;
  std::vector<TerseEntity> entities;
  bool operator==(const TerseNotes&) const = default;
};

// What the compact engine is given about one meeting.
struct TerseNotesInput {
  std::string transcript;
  std::optional<std::string> meeting_date;  // YYYY-MM-DD
  std::vector<std::string> roster;          // participant names
  std::string earlier_notes;                // empty: none
  std::vector<std::string> tag_candidates;
  std::optional<std::string> calendar_context;
  std::optional<std::string> memo;
};

// The user message with a fresh nonce, or with the given one (12 letters
// and digits). Sections, in order and only when they have content: the
// meeting date, the roster (non-blank names), the session header with the
// nonce, the fenced earlier notes (any non-empty text), the fenced calendar
// context, the tag candidates (non-blank), the trimmed memo (unfenced),
// and always the fenced transcript, which ends the message.
std::string build_terse_notes_prompt(const TerseNotesInput& input);
std::string build_terse_notes_prompt(const TerseNotesInput& input, std::string_view nonce);

// The reply text as a record: trimmed, a code fence removed, cut from the
// first "{" to the last "}" when both are there in that order, then read
// as one value. Error: "Failed to parse TERSE notes JSON: <reader error>".
std::expected<TerseNotes, std::string> parse_terse_json(std::string_view reply);

// The record as MeetingNotes: title trimmed; tags unchanged; summary the
// non-blank overview lines, trimmed, each behind "- ", joined by "\n";
// action items (status "completed" when done, else "open"; priority
// "medium"), decisions, key numbers and entities for entries whose main
// text is not blank; one discussion per topic unless its title is blank and
// it has no bullets at all. Blank optional texts become absent. Cannot fail.
meetings::MeetingNotes map_terse_to_notes(TerseNotes terse);

// One chat exchange with the compact system prompt and this input's user
// message, the reply read and converted, entities not traceable to the
// transcript, roster or memo dropped, and one usage line logged. Errors are
// the client's exchange errors and parse_terse_json's. Blocks the calling
// thread for the exchange.
std::expected<meetings::MeetingNotes, CommandError> generate_terse_notes(const GptNotesClient& client,
                                                              const TerseNotesInput& input);

}  // namespace quil::llm
