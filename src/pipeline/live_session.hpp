// Transcription of a finished recording through the realtime recogniser
// (QUIL_ASR_MODE=streaming): the samples are replayed in 100 ms blocks over
// one streaming session per 30 minutes of audio, paced at about twenty
// times real time, and the final results become unlabelled segments on the
// recording's clock.
//
// The calls block their caller for the whole exchange. They take the
// realtime client, the pause between blocks and the clock of the time limit
// from the runtime (soniox_realtime, sleep, now), so tests run a long
// session without waiting for it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "meetings/transcript.hpp"

namespace quil::pipeline {

struct PipelineRuntime;

// Samples per streaming session: 30 minutes at 16 kHz.
inline constexpr size_t kLiveSessionSamples = 28'800'000;

// One session's share of a recording: samples [start, start + count),
// whose times are offset_sec later on the recording's clock.
struct LiveSlice {
  size_t start = 0;
  size_t count = 0;
  double offset_sec = 0.0;
  bool operator==(const LiveSlice&) const = default;
};

// Consecutive, non-overlapping slices of at most session_samples each (the
// last may be shorter); one slice, possibly empty, when everything fits.
std::vector<LiveSlice> live_session_slices(size_t sample_count, size_t session_samples = kLiveSessionSamples);

// All of a 16 kHz recording, one session per slice. A failing slice costs
// only its own time range (logged as a warning); the segments of the
// others are merged in order. Errors: the last slice's error when no slice
// gave a segment, "Soniox returned no transcript results across all
// slices" when none failed either; a recording of one slice returns its
// session's result as it is.
std::expected<std::vector<meetings::TranscriptSegment>, std::string> transcribe_via_soniox(
    const PipelineRuntime& runtime, std::span<const int16_t> samples, const std::string& meeting_id,
    size_t session_samples = kLiveSessionSamples);

// One streaming session over samples: the final, non-blank results in
// arrival order, their times shifted by offset_sec. A result without an end
// time ends where it starts, or at the end of the audio when it is the last.
// The exchange may take audio x 1.5 + 300 s. Errors: "Soniox client init
// failed: {}", "Soniox streaming start failed: {}", "Soniox audio channel
// closed unexpectedly", "Soniox session timed out after {}s for {}s audio
// (offset={}s)", "Soniox returned no transcript results", and for a peer
// whose final results pass 1 MB + 4 KB per second of audio "Soniox sent
// more results than {}s audio can hold (offset={}s)".
std::expected<std::vector<meetings::TranscriptSegment>, std::string> transcribe_soniox_session(
    const PipelineRuntime& runtime, std::span<const int16_t> samples, const std::string& meeting_id,
    uint32_t sample_rate, double offset_sec);

}  // namespace quil::pipeline
