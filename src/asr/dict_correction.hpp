// Dictionary correction of transcripts: wherever a stretch of text is close
// to a dictionary term (or to its reading), it is replaced by the term's
// exact spelling. Matching is by edit distance on Unicode characters, keeps
// Latin letters and digits apart from Japanese script, and makes at most
// three replacements per term in one text. Thread-safe; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/transcript.hpp"

namespace quil::asr {

// One dictionary entry as correction (and the notes prompt) sees it.
struct TermEntry {
  std::string term;
  std::optional<std::string> reading;  // pronunciation or frequent mis-hearing
  std::optional<std::string> context;  // free note; not used here

  bool operator==(const TermEntry&) const = default;
};

inline constexpr int kMaxReplacementsPerTerm = 3;

struct Corrected {
  std::string text;
  size_t replacements = 0;

  bool operator==(const Corrected&) const = default;
};

// The text with every entry applied in order, each on the text the earlier
// ones left. A candidate of 3 to 5 characters matches with one edit, of 6 or
// more with two, shorter ones exactly; among matches the smallest distance
// wins, then the longer window, then the earliest. An exact occurrence of
// the term is left alone and the search goes on after it. Logs a warning
// when a term reaches its limit of replacements.
Corrected correct_text(std::string_view text, const std::vector<TermEntry>& entries);

// Corrects every segment's text and each word's text in place with the
// entries whose term is longer than 2 characters; timings, speakers and
// counts never change. Logs the number of replacements in segment texts
// when there were any.
void correct_segments(std::vector<meetings::TranscriptSegment>& segments, const std::vector<TermEntry>& entries);

}  // namespace quil::asr
