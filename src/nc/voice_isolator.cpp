#include "nc/voice_isolator.hpp"

#include <cmath>

#include <fmt/format.h>

#include "nc/fbank.hpp"
#include "nc/npy.hpp"
#include "pal/onnx_runtime.hpp"

namespace quil::nc {
namespace {

constexpr uint32_t kIsolatorRate = 16'000;
constexpr size_t kIsolatorWindow = 4'000;      // 250 ms at 16 kHz
constexpr unsigned kIsolatorEveryFrames = 25;  // 250 ms of 10 ms frames
constexpr float kIsolatorSilence = 0.003f;
constexpr float kIsolatorSlope = 6.0f;
constexpr float kIsolatorFloor = 0.1f;
constexpr float kIsolatorSmoothing = 1065.0f / 16777216.0f;  // per sample; about 0.33 s at 48 kHz

enum class EmbedFailure { TooShort, Other };
struct IsolatorEmbedError {
  EmbedFailure kind;
  std::string text;
};

std::expected<std::vector<float>, IsolatorEmbedError> isolator_embed(pal::OnnxSession& session,
                                                                     std::span<const float> samples) {
  const Fbank features = compute_fbank(samples, kIsolatorRate);
  if (features.rows == 0) return std::unexpected(IsolatorEmbedError{EmbedFailure::TooShort, {}});
  if (features.values.size() != features.rows * kFbankBands) {
    return std::unexpected(IsolatorEmbedError{EmbedFailure::Other, "reshape failed"});
  }
  const int64_t shape[] = {1, static_cast<int64_t>(features.rows), static_cast<int64_t>(kFbankBands)};
  auto output = session.run(features.values, shape);
  if (!output) return std::unexpected(IsolatorEmbedError{EmbedFailure::Other, output.error()});
  normalize_embedding(*output);
  return std::move(*output);
}

// The embedding, or its error as the callers word it.
std::expected<std::vector<float>, std::string> isolator_embedding(pal::OnnxSession& session, std::span<const float> samples) {
  auto embedding = isolator_embed(session, samples);
  if (embedding) return std::move(*embedding);
  if (embedding.error().kind == EmbedFailure::TooShort) {
    return std::unexpected(std::string("Audio too short for feature extraction"));
  }
  return std::unexpected(embedding.error().text);
}

std::expected<std::unique_ptr<pal::OnnxSession>, std::string> isolator_session(const std::filesystem::path& model) {
  auto runtime = pal::OnnxRuntime::get();
  if (!runtime) return std::unexpected(runtime.error());
  return (*runtime)->open_session(model);
}

}  // namespace

VoiceIsolator::VoiceIsolator(std::unique_ptr<pal::OnnxSession> session, std::vector<float> enrolled)
    : session_(std::move(session)), enrolled_(std::move(enrolled)) {
  analysis_.reserve(kIsolatorWindow + 160);
}

VoiceIsolator::~VoiceIsolator() = default;

std::expected<std::unique_ptr<VoiceIsolator>, std::string> VoiceIsolator::create(
    const std::filesystem::path& model, const std::filesystem::path& enrollment) {
  auto session = isolator_session(model);
  if (!session) return std::unexpected("Failed to load ECAPA-TDNN ONNX model: " + session.error());
  auto enrolled = load_npy_f32(enrollment);
  if (!enrolled) return std::unexpected("Failed to load enrollment embedding: " + enrolled.error());
  // An embedding made with another model cannot be compared with this one's.
  const std::vector<float> silence(kIsolatorWindow, 0.0f);
  auto probe = isolator_embed(**session, silence);
  if (!probe) return std::unexpected("Failed to load ECAPA-TDNN ONNX model: " + probe.error().text);
  if (probe->size() != enrolled->size()) {
    return std::unexpected(fmt::format("Failed to load enrollment embedding: it has {} values, the model gives {}",
                                       enrolled->size(), probe->size()));
  }
  return std::unique_ptr<VoiceIsolator>(new VoiceIsolator(std::move(*session), std::move(*enrolled)));
}

std::expected<std::vector<float>, std::string> VoiceIsolator::compute_embedding(std::span<const float> samples) const {
  return isolator_embedding(*session_, samples);
}

void VoiceIsolator::evaluate() {
  if (analysis_.empty()) {
    target_ = 0.0f;
  } else {
    const std::span<const float> window(analysis_.data(), std::min(analysis_.size(), kIsolatorWindow));
    float sum = 0;
    for (float v : window) sum += v * v;
    const float level = std::sqrt(sum / static_cast<float>(window.size()));
    if (level < kIsolatorSilence) {
      target_ = 0.0f;
    } else {
      auto embedding = compute_embedding(window);
      if (embedding && embedding->size() == enrolled_.size()) {
        float similarity = 0;
        for (size_t i = 0; i < enrolled_.size(); ++i) similarity += (*embedding)[i] * enrolled_[i];
        target_ = 1.0f / (1.0f + std::exp(-kIsolatorSlope * (similarity - threshold_)));
      } else {
        target_ = gain_;  // the gain holds
      }
    }
  }
  analysis_.erase(analysis_.begin(), analysis_.begin() + static_cast<ptrdiff_t>(std::min(analysis_.size(), kIsolatorWindow)));
  frames_ = 0;
}

void VoiceIsolator::process_frame(std::span<const float, kNcFrame> in, std::span<float, kNcFrame> out) {
  for (size_t i = 0; i < kNcFrame / 3; ++i) analysis_.push_back(in[3 * i] * (1.0f / 32768.0f));
  if (++frames_ >= kIsolatorEveryFrames) evaluate();
  for (size_t i = 0; i < kNcFrame; ++i) {
    gain_ += (target_ - gain_) * kIsolatorSmoothing;
    out[i] = gain_ < kIsolatorFloor ? 0.0f : in[i] * gain_;
  }
}

std::array<float, kNcFrame> VoiceIsolator::process_frame(std::span<const float, kNcFrame> in) {
  std::array<float, kNcFrame> out{};
  process_frame(in, out);
  return out;
}

std::expected<SpeakerEmbedding, std::string> open_speaker_embedder(const std::filesystem::path& model) {
  auto session = isolator_session(model);
  if (!session) return std::unexpected("Failed to load ECAPA-TDNN ONNX model: " + session.error());
  std::shared_ptr<pal::OnnxSession> shared(std::move(*session));
  return SpeakerEmbedding([shared](std::span<const float> samples) { return isolator_embedding(*shared, samples); });
}

std::expected<void, std::string> compute_and_save_enrollment(const std::filesystem::path& model,
                                                             std::span<const float> samples,
                                                             const std::filesystem::path& enrollment) {
  auto session = isolator_session(model);
  if (!session) return std::unexpected("Failed to load ECAPA-TDNN model for enrollment: " + session.error());
  auto embedding = isolator_embed(**session, samples);
  if (!embedding) {
    if (embedding.error().kind == EmbedFailure::TooShort) return std::unexpected(std::string("Audio too short for enrollment"));
    return std::unexpected(embedding.error().text);
  }
  return save_npy_f32(enrollment, *embedding);
}

}  // namespace quil::nc
