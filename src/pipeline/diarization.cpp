#include "pipeline/diarization.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "asr/wav_format.hpp"
#include "pipeline/transcription.hpp"
#include "util/log.hpp"

namespace quil::pipeline {
namespace {

auto diar_log() { return util::logger("quil::pipeline"); }

constexpr double kDiarRate = 16000.0;
constexpr float kDiarNormFloor = 1e-8f;
constexpr double kChunkSeconds = 1800.0;
constexpr double kChunkStepSeconds = 1795.0;
constexpr double kChunkOverlapSeconds = 5.0;

std::vector<float> diar_to_float(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

float diar_norm(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += double(x) * double(x);
  return static_cast<float>(std::sqrt(sum));
}

size_t distinct_labels(const std::vector<SpeakerSegment>& segments) {
  std::set<std::string> labels;
  for (const auto& s : segments) labels.insert(s.speaker);
  return labels.size();
}

// Labels of the voiced windows of samples, offset by offset_sec; windows
// that are silent or whose embedding fails are left out.
std::vector<SpeakerSegment> cluster_windows(const SpeakerEmbedder& embed, std::span<const float> samples,
                                            std::vector<SpeakerCluster>& clusters, double offset_sec) {
  std::vector<SpeakerSegment> out;
  for (const auto& w : extract_windows(samples)) {
    if (window_rms(w.samples) < kDiarSilenceRms) continue;
    auto embedding = embed(w.samples);
    if (!embedding) continue;
    auto unit = unit_embedding(std::move(*embedding));
    out.push_back({assign_to_cluster(clusters, unit), w.start_sec + offset_sec, w.end_sec + offset_sec});
  }
  return out;
}

std::expected<void, std::string> require_16k(uint32_t rate) {
  if (rate != 16000) return std::unexpected(fmt::format("Diarization requires 16kHz audio, got {}Hz", rate));
  return {};
}

}  // namespace

std::vector<DiarWindow> extract_windows(std::span<const float> samples) {
  std::vector<DiarWindow> windows;
  auto add = [&](size_t start, size_t end) {
    windows.push_back({std::vector<float>(samples.begin() + start, samples.begin() + end), start / kDiarRate,
                       end / kDiarRate});
  };
  if (samples.size() < kDiarWindowSamples) {
    if (samples.size() >= kDiarMinWindowSamples) add(0, samples.size());
    return windows;
  }
  size_t start = 0;
  for (; start + kDiarWindowSamples <= samples.size(); start += kDiarHopSamples) add(start, start + kDiarWindowSamples);
  // start is now the last full window's start plus one hop: the remainder.
  if (start < samples.size() && samples.size() - start >= kDiarMinWindowSamples) add(start, samples.size());
  return windows;
}

float window_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : samples) sum += double(x) * double(x);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::vector<float> unit_embedding(std::vector<float> embedding) {
  float n = std::max(diar_norm(embedding), kDiarNormFloor);
  for (float& x : embedding) x /= n;
  return embedding;
}

std::string assign_to_cluster(std::vector<SpeakerCluster>& clusters, std::span<const float> embedding) {
  SpeakerCluster* best = nullptr;
  float best_similarity = 0.0f;
  for (auto& c : clusters) {
    float dot = 0.0f;
    for (size_t i = 0; i < embedding.size() && i < c.centroid.size(); ++i) dot += c.centroid[i] * embedding[i];
    if (best == nullptr || dot > best_similarity) {
      best = &c;
      best_similarity = dot;
    }
  }
  if (best != nullptr && best_similarity >= kDiarJoinSimilarity) {
    float n = static_cast<float>(best->count);
    for (size_t i = 0; i < best->centroid.size() && i < embedding.size(); ++i) {
      best->centroid[i] = (best->centroid[i] * n + embedding[i]) / (n + 1.0f);
    }
    best->centroid = unit_embedding(std::move(best->centroid));
    ++best->count;
    return best->label;
  }
  clusters.push_back({fmt::format("Speaker {}", clusters.size() + 2),
                      std::vector<float>(embedding.begin(), embedding.end()), 1});
  return clusters.back().label;
}

std::vector<SpeakerSegment> merge_consecutive_segments(const std::vector<SpeakerSegment>& segments) {
  std::vector<SpeakerSegment> merged;
  for (const auto& s : segments) {
    if (!merged.empty() && merged.back().speaker == s.speaker) {
      merged.back().end_sec = s.end_sec;
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

void map_speakers_to_transcript(const std::vector<SpeakerSegment>& diarized,
                                std::vector<meetings::TranscriptSegment>& transcript) {
  if (diarized.empty() || transcript.empty()) return;
  for (auto& seg : transcript) {
    const SpeakerSegment* best = nullptr;
    double best_overlap = 0.0;
    for (const auto& d : diarized) {
      double overlap = std::max(0.0, std::min(seg.end_sec, d.end_sec) - std::max(seg.start_sec, d.start_sec));
      if (overlap > best_overlap) {
        best = &d;
        best_overlap = overlap;
      }
    }
    if (best != nullptr) seg.speaker = best->speaker;
  }
}

std::expected<DiarizationResult, std::string> diarize_mono(const SpeakerEmbedder& embed,
                                                           std::span<const int16_t> samples, uint32_t sample_rate) {
  if (auto ok = require_16k(sample_rate); !ok) return std::unexpected(ok.error());
  std::vector<SpeakerCluster> clusters;
  auto floats = diar_to_float(samples);
  auto merged = merge_consecutive_segments(cluster_windows(embed, floats, clusters, 0.0));
  size_t speakers = distinct_labels(merged);
  return DiarizationResult{std::move(merged), speakers};
}

std::expected<DiarizationResult, std::string> diarize_stereo(const SpeakerEmbedder& embed,
                                                             std::span<const int16_t> interleaved,
                                                             uint32_t sample_rate) {
  if (auto ok = require_16k(sample_rate); !ok) return std::unexpected(ok.error());
  std::vector<int16_t> left(interleaved.size() / 2), right(interleaved.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
  std::vector<SpeakerSegment> segments;
  for (const auto& w : extract_windows(diar_to_float(left))) {
    if (window_rms(w.samples) >= kDiarSilenceRms) segments.push_back({"Speaker 1", w.start_sec, w.end_sec});
  }
  std::vector<SpeakerCluster> clusters;
  auto others = cluster_windows(embed, diar_to_float(right), clusters, 0.0);
  segments.insert(segments.end(), others.begin(), others.end());
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.start_sec < b.start_sec; });
  auto merged = merge_consecutive_segments(segments);
  size_t speakers = distinct_labels(merged);
  return DiarizationResult{std::move(merged), speakers};
}

namespace {

// A long mono recording in chunks with one cluster list, so a voice keeps
// its label across chunk borders.
DiarizationResult diarize_long_mono(const SpeakerEmbedder& embed, std::span<const int16_t> samples, uint32_t rate) {
  size_t length = static_cast<size_t>(kChunkSeconds * rate);
  size_t step = static_cast<size_t>(kChunkStepSeconds * rate);
  size_t chunks = (samples.size() + step - 1) / step;
  diar_log()->info("Diarization: mono WAV {:.0f}s — {} chunk(s) with {:.0f}s overlap", double(samples.size()) / rate,
                   chunks, kChunkOverlapSeconds);
  std::vector<SpeakerCluster> clusters;
  std::vector<SpeakerSegment> all;
  for (size_t k = 0; k < chunks; ++k) {
    size_t start = k * step;
    size_t end = std::min(samples.size(), start + length);
    double offset = double(start) / rate;
    diar_log()->info("Diarization: chunk {}/{} (offset {:.0f}s, {} samples)", k + 1, chunks, offset, end - start);
    auto merged = merge_consecutive_segments(
        cluster_windows(embed, diar_to_float(samples.subspan(start, end - start)), clusters, offset));
    if (k > 0) {
      std::erase_if(merged, [&](const SpeakerSegment& s) { return s.start_sec < offset + kChunkOverlapSeconds; });
    }
    diar_log()->info("Diarization: chunk {}/{} → {} segments", k + 1, chunks, merged.size());
    all.insert(all.end(), merged.begin(), merged.end());
  }
  size_t speakers = distinct_labels(all);
  diar_log()->info("Diarization complete: {} segments, {} speakers (multi-chunk)", all.size(), speakers);
  return {std::move(all), speakers};
}

}  // namespace

void run_diarization(const PipelineRuntime& runtime, const std::filesystem::path& recording,
                     std::vector<meetings::TranscriptSegment>& transcript) {
  auto model = runtime.model_dir / kSpeakerModelFile;
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) {
    diar_log()->warn("ECAPA-TDNN model not found at {}; skipping diarization", model.string());
    return;
  }
  auto embed = runtime.services.open_speaker_model(model);
  if (!embed) {
    diar_log()->warn("Failed to initialise diarizer: {}", embed.error());
    return;
  }
  auto format = asr::read_wav_format(recording);
  if (!format) {
    diar_log()->warn("Diarization: cannot read WAV {}: {}", recording.string(), format.error());
    return;
  }
  auto samples = read_wav_samples(recording);
  if (!samples) {
    diar_log()->warn("Diarization: cannot read WAV {}: {}", recording.string(), samples.error());
    return;
  }
  uint32_t channels = std::max<uint32_t>(1, format->channels);
  uint32_t rate = std::max<uint32_t>(1, format->sample_rate);
  diar_log()->info("Diarization: {:.0f}s recording, {} channel(s) at {}Hz",
                   double(samples->size()) / rate / channels, format->channels, format->sample_rate);
  std::expected<DiarizationResult, std::string> result;
  if (format->channels >= 2) {
    diar_log()->info("Diarization: stereo WAV — single-pass path");
    result = diarize_stereo(*embed, *samples, 16000);
  } else if (samples->size() <= static_cast<size_t>(kChunkSeconds * rate)) {
    diar_log()->info("Diarization: mono WAV — single chunk");
    result = diarize_mono(*embed, *samples, 16000);
  } else {
    map_speakers_to_transcript(diarize_long_mono(*embed, *samples, rate).segments, transcript);
    return;
  }
  if (!result) {
    diar_log()->warn("Diarization failed (non-fatal): {}", result.error());
    return;
  }
  diar_log()->info("Diarization complete: {} segments, {} speakers", result->segments.size(), result->speakers);
  map_speakers_to_transcript(result->segments, transcript);
}

}  // namespace quil::pipeline
