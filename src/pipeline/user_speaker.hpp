// Finding the user's own voice in a transcript: the recorder leaves a
// speaker-dominance sidecar beside each recording with microphone audio
// (<recording>.spkdom.json: {"dominance":[...],"window_ms":250}, each value
// (mic RMS - system RMS) / (mic RMS + system RMS) of one window). The
// speaker whose speech lies mostly in microphone-dominant windows is the
// user, relabelled "あなた". Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meetings/transcript.hpp"

namespace quil::pipeline {

inline constexpr const char* kUserSpeaker = "あなた";

struct DominanceEnvelope {
  uint32_t window_ms = 0;
  std::vector<float> dominance;
};

// The sidecar of the recording at path (extension replaced by
// "spkdom.json"); none when missing, unreadable or malformed (both keys
// required, others ignored).
std::optional<DominanceEnvelope> load_dominance_envelope(const std::filesystem::path& recording);

// The labelled speaker with the highest mean dominance over the windows its
// segments cover, when that mean is above 0.2; none otherwise.
std::optional<std::string> identify_user_speaker(std::span<const meetings::TranscriptSegment> segments,
                                                 std::span<const float> dominance, uint32_t window_ms);

// Renames every segment spoken by label (byte for byte) to kUserSpeaker;
// the number renamed.
size_t relabel_user_speaker(std::vector<meetings::TranscriptSegment>& segments, const std::string& label);

}  // namespace quil::pipeline
