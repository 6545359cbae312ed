// VoiceIsolator: keeps the enrolled user's voice in a 48 kHz microphone
// stream and mutes other speakers. Every 250 ms it compares a speaker
// embedding of the last 250 ms (at 16 kHz) with the user's enrolled one
// and steers a smoothed gain along a logistic curve of their cosine
// similarity (one half at 0.5); below a gain of 0.1 the output is silent.
// Silence (level below 0.003) steers the gain to 0.
//
// Embeddings come from the speaker-embedding model (ecapa_tdnn_512.onnx,
// the user's file): one float tensor (1, frames, 80) of filterbank
// features in, the embedding as its first output.
//
// Not thread-safe: one thread at a time. process_frame runs the model on
// the calling thread once every 25 frames.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nc/noise_canceller.hpp"

namespace quil::pal {
class OnnxSession;
}

namespace quil::nc {

// The model file's name in the user's model folder.
inline constexpr const char* kEmbeddingModelFile = "ecapa_tdnn_512.onnx";

class VoiceIsolator {
 public:
  // Loads the model and the enrolment file. The enrolment must have as many
  // values as the model's embedding. Errors: "Failed to load ECAPA-TDNN
  // ONNX model: <cause>" (no runtime, no or bad model file), "Failed to
  // load enrollment embedding: <cause>".
  static std::expected<std::unique_ptr<VoiceIsolator>, std::string> create(const std::filesystem::path& model,
                                                                           const std::filesystem::path& enrollment);
  ~VoiceIsolator();

  // Gates one frame of 480 samples on the 16-bit scale.
  void process_frame(std::span<const float, kNcFrame> in, std::span<float, kNcFrame> out);
  std::array<float, kNcFrame> process_frame(std::span<const float, kNcFrame> in);

  // The unit-length embedding of 16 kHz samples in [-1, 1]. Errors: "Audio
  // too short for feature extraction" (under 25 ms), "reshape failed", the
  // runtime's message.
  std::expected<std::vector<float>, std::string> compute_embedding(std::span<const float> samples) const;

  float gain() const { return gain_; }
  float target() const { return target_; }

 private:
  VoiceIsolator(std::unique_ptr<pal::OnnxSession> session, std::vector<float> enrolled);
  void evaluate();

  std::unique_ptr<pal::OnnxSession> session_;
  std::vector<float> enrolled_;
  std::vector<float> analysis_;  // 16 kHz samples awaiting analysis, at most 4,000 kept
  unsigned frames_ = 0;
  float threshold_ = 0.5f;
  float gain_ = 0.0f;
  float target_ = 0.0f;
};

// Speaker embeddings for other uses than the gate (telling speakers apart
// in a recording): the model is loaded once; each call gives the
// unit-length embedding of one window of 16 kHz samples in [-1, 1], or
// the compute_embedding error texts. Error: "Failed to load ECAPA-TDNN
// ONNX model: <cause>". One caller at a time.
using SpeakerEmbedding = std::function<std::expected<std::vector<float>, std::string>(std::span<const float>)>;
std::expected<SpeakerEmbedding, std::string> open_speaker_embedder(const std::filesystem::path& model);

// Computes the user's embedding over the whole recording (16 kHz, [-1, 1])
// and saves it to the enrolment file (0600). Errors: "Failed to load
// ECAPA-TDNN model for enrollment: <cause>", "Audio too short for
// enrollment", "reshape failed", the runtime's message, "creating .npy
// file: <cause>".
std::expected<void, std::string> compute_and_save_enrollment(const std::filesystem::path& model,
                                                             std::span<const float> samples,
                                                             const std::filesystem::path& enrollment);

}  // namespace quil::nc
