// Transcript records: what every recognition path delivers and what the
// store keeps, with their JSON forms. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quil::meetings {

// One recognised word. Times are seconds from the start of the recording.
struct WordTiming {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::optional<std::string> speaker_id;  // the recogniser's own id ("speaker_0"), when it gave one

  bool operator==(const WordTiming&) const = default;
};

// One timed, optionally speaker-labelled stretch of a transcript.
struct TranscriptSegment {
  std::optional<std::string> speaker;
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::string text;
  std::optional<std::vector<WordTiming>> words;  // in spoken order; absent when no word has timing

  bool operator==(const TranscriptSegment&) const = default;
};

// {"text", "start", "end", "speaker_id"} in this order; "speaker_id" is left
// out when absent.
OrderedJson to_json(const WordTiming& word);

// A JSON array of to_json(word), in order.
OrderedJson to_json(const std::vector<WordTiming>& words);

// {"speaker", "start_sec", "end_sec", "text", "words"} in this order;
// "speaker" is null when absent, "words" is left out when absent.
OrderedJson to_json(const TranscriptSegment& segment);

// Reads one word object: "text" (string), "start" and "end" (numbers) are
// required, "speaker_id" may be missing or null, other keys are ignored.
// Errors: "missing field `<name>`", "invalid type: field `<name>` expects
// <kind>", "invalid type: expected a word object".
std::expected<WordTiming, std::string> word_timing_from_json(const nlohmann::json& value);

// Reads an array of word objects; the first bad element fails the whole
// read ("invalid type: expected an array of words" when not an array).
std::expected<std::vector<WordTiming>, std::string> word_timings_from_json(const nlohmann::json& value);

// Parses JSON text holding an array of word objects, as the store keeps it.
// Besides the errors above: "invalid JSON" for text that does not parse and
// "duplicate field `<name>`" when an object repeats a key. Never throws.
std::expected<std::vector<WordTiming>, std::string> parse_word_timings(std::string_view json_text);

// One final result of a streaming session: text with start and end in
// milliseconds from the session's start (end 0: not given).
struct TimedText {
  std::string text;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
};

// One unlabelled segment per result, in order, times shifted by offset_sec.
// A result without an end ends where it starts, except the last, which
// ends at offset_sec + duration_sec.
std::vector<TranscriptSegment> segments_from_timed_texts(const std::vector<TimedText>& results, double offset_sec,
                                                         double duration_sec);

// The per-user folder of on-device recognition models: $HOME (else
// $USERPROFILE, else ".") / .quil / models. Creates nothing.
std::filesystem::path default_model_dir();

}  // namespace quil::meetings
