// Candidate names for transcript speakers from the names highlighted on
// screen while each spoke (the OCR-names sidecar). A sighting within 1.5 s
// of a speaker's segment, with a highlight of at least 0.15, credits its
// highlight to the participant whose normalised name contains the
// on-screen text or is contained in it, or else to the on-screen text
// itself (2 to 24 characters). Per speaker, the names whose summed
// highlight reaches 0.6 are proposed, best three first. Renames nothing;
// pure and never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "meetings/transcript.hpp"
#include "screen_recorder/sidecars.hpp"

namespace quil::screen_recorder {

struct OcrNameCandidate {
  std::string name;
  float score = 0;         // summed highlight of its sightings
  uint32_t sightings = 0;

  bool operator==(const OcrNameCandidate&) const = default;
};

// (speaker label, one to three candidates), speakers in the order they
// first received a sighting.
using SpeakerCandidates = std::vector<std::pair<std::string, std::vector<OcrNameCandidate>>>;

// A stored participant list cut at ASCII commas, pieces trimmed, empty ones
// dropped (order and duplicates kept).
std::vector<std::string> split_participants(std::string_view participants);

// text without Unicode white space, lower-cased (no other folding).
std::string normalized_name(std::string_view text);

// Segments labelled user_label or without a label are not examined. A
// given own_name is never proposed (nor a participant equal to it).
SpeakerCandidates correlate_speakers_with_ocr(std::span<const meetings::TranscriptSegment> segments,
                                              std::span<const OcrNamesRow> rows, std::string_view user_label,
                                              const std::optional<std::string>& own_name,
                                              std::span<const std::string> participants);

// The candidates of a stored meeting: its segments against the OCR-names
// sidecar beside its audio recording and its participant list, with the
// user label "あなた" and no own name. Empty for an unknown meeting, one
// without audio path or without a usable sidecar. Holds the shared
// connection for the whole call. Errors: "Lock error: <lock's text>"
// (Storage), "meeting lookup: <db error>" (the store's kind), "segments
// prepare: <db error>", "segments query: <db error>".
std::expected<SpeakerCandidates, CommandError> get_ocr_speaker_candidates(db::DbState& state,
                                                                          std::string_view meeting_id);

}  // namespace quil::screen_recorder
