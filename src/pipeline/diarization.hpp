// On-device speaker diarization of a finished recording, switched on with
// QUIL_SKIP_DIARIZATION=0: 3-second windows every 1.5 s, a speaker
// embedding per window that is not silent (PipelineServices::
// open_speaker_model), greedy clustering by cosine similarity against
// running centroids, consecutive windows of one speaker merged, and each
// transcript segment given the label of the diarization segment it
// overlaps most. Labels: "Speaker 1" is the first channel of a two-channel
// recording; voices found by clustering are "Speaker 2" onward. Never
// fails the pipeline: every failure leaves the transcript as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "meetings/transcript.hpp"
#include "pipeline/runtime.hpp"

namespace quil::pipeline {

inline constexpr const char* kSpeakerModelFile = "ecapa_tdnn_512.onnx";
inline constexpr size_t kDiarWindowSamples = 48'000;
inline constexpr size_t kDiarHopSamples = 24'000;
inline constexpr size_t kDiarMinWindowSamples = 8'000;
inline constexpr float kDiarSilenceRms = 0.003f;
inline constexpr float kDiarJoinSimilarity = 0.7f;

struct DiarWindow {
  std::vector<float> samples;
  double start_sec = 0.0;
  double end_sec = 0.0;
};

struct SpeakerCluster {
  std::string label;
  std::vector<float> centroid;  // unit length
  uint32_t count = 0;
};

struct SpeakerSegment {
  std::string speaker;
  double start_sec = 0.0;
  double end_sec = 0.0;
  bool operator==(const SpeakerSegment&) const = default;
};

struct DiarizationResult {
  std::vector<SpeakerSegment> segments;
  size_t speakers = 0;
};

// Windows over samples counted at 16 kHz (see the constants above).
std::vector<DiarWindow> extract_windows(std::span<const float> samples);
// Root mean square of the samples; 0 for none.
float window_rms(std::span<const float> samples);
// The embedding scaled to unit length (norm floored at 1e-8).
std::vector<float> unit_embedding(std::vector<float> embedding);
// Joins the most similar cluster at similarity >= 0.7 (moving its
// centroid), else opens "Speaker {clusters + 2}"; the label given.
std::string assign_to_cluster(std::vector<SpeakerCluster>& clusters, std::span<const float> embedding);
// Joins each segment into the previous one when the labels are equal.
std::vector<SpeakerSegment> merge_consecutive_segments(const std::vector<SpeakerSegment>& segments);
// Each transcript segment takes the label of the first diarization segment
// it overlaps most (overlap > 0); others keep theirs.
void map_speakers_to_transcript(const std::vector<SpeakerSegment>& diarized,
                                std::vector<meetings::TranscriptSegment>& transcript);

// Both need 16 kHz ("Diarization requires 16kHz audio, got {}Hz").
std::expected<DiarizationResult, std::string> diarize_mono(const SpeakerEmbedder& embed,
                                                           std::span<const int16_t> samples, uint32_t sample_rate);
std::expected<DiarizationResult, std::string> diarize_stereo(const SpeakerEmbedder& embed,
                                                             std::span<const int16_t> interleaved, uint32_t sample_rate);

// The model in the user's model folder, loaded through the runtime's
// seam; then the recording read, diarized (mono recordings over 30 min in
// 30-min chunks overlapping by 5 s, with one cluster list) and mapped onto
// the transcript.
void run_diarization(const PipelineRuntime& runtime, const std::filesystem::path& recording,
                     std::vector<meetings::TranscriptSegment>& transcript);

}  // namespace quil::pipeline
