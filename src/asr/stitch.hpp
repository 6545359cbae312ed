// Stitching the batch replies of a long recording's overlapping chunks into
// one transcript. Every chunk's reply numbers its speakers afresh; the
// speakers of neighbouring chunks are matched by how their speech coincides
// in the shared audio, and each word of a shared stretch is kept from one
// chunk only (the earlier one before the middle of the overlap, the later
// one from the middle on). Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "asr/scribe.hpp"
#include "meetings/transcript.hpp"

namespace quil::asr {

// One chunk's reply, in recording order.
struct ChunkOutput {
  std::string text;               // the reply's text, trimmed; empty for a failed chunk
  std::vector<ScribeWord> words;  // chunk-relative times; empty for a failed chunk
  size_t chunk_index = 0;
  double offset_sec = 0.0;  // start of the chunk within the recording
  double end_sec = 0.0;     // offset plus the chunk's duration
  bool failed = false;
};

// Speaker identifier -> (start, end) pairs in recording seconds of that
// speaker's spoken words whose midpoint lies in [window_start, window_end).
using SpeakerIntervals = std::map<std::string, std::vector<std::pair<double, double>>>;
SpeakerIntervals overlap_intervals(const ChunkOutput& chunk, double window_start, double window_end);

// One transcript of the whole recording with recording-wide speaker labels
// ("Speaker 1", ...). A failed chunk leaves a gap and restarts the speaker
// matching after it. No chunk that succeeded: no segments.
std::vector<meetings::TranscriptSegment> stitch_chunks(const std::vector<ChunkOutput>& chunks, double overlap_sec);

}  // namespace quil::asr
