#include "pipeline/user_speaker.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include "util/json.hpp"

namespace quil::pipeline {

std::optional<DominanceEnvelope> load_dominance_envelope(const std::filesystem::path& recording) {
  auto sidecar = recording;
  sidecar.replace_extension("spkdom.json");
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = util::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto window = value->find("window_ms");
  auto values = value->find("dominance");
  if (window == value->end() || !window->is_number_unsigned() || values == value->end() || !values->is_array()) {
    return std::nullopt;
  }
  if (window->get<uint64_t>() > UINT32_MAX) return std::nullopt;
  DominanceEnvelope envelope{.window_ms = window->get<uint32_t>(), .dominance = {}};
  envelope.dominance.reserve(values->size());
  for (const auto& v : *values) {
    if (!v.is_number()) return std::nullopt;
    envelope.dominance.push_back(v.get<float>());
  }
  return envelope;
}

std::optional<std::string> identify_user_speaker(std::span<const meetings::TranscriptSegment> segments,
                                                 std::span<const float> dominance, uint32_t window_ms) {
  if (dominance.empty() || window_ms == 0) return std::nullopt;
  struct Sum {
    double total = 0.0;
    size_t count = 0;
  };
  std::map<std::string, Sum, std::less<>> sums;
  for (const auto& seg : segments) {
    if (!seg.speaker) continue;
    Sum& sum = sums[*seg.speaker];
    double first = std::max(0.0, std::floor(seg.start_sec * 1000.0 / window_ms));
    double last = std::min(std::max(0.0, std::ceil(seg.end_sec * 1000.0 / window_ms)), double(dominance.size()));
    for (size_t w = static_cast<size_t>(first); static_cast<double>(w) < last; ++w) {
      sum.total += static_cast<double>(dominance[w]);
      ++sum.count;
    }
  }
  const std::string* best = nullptr;
  double best_mean = 0.0;
  for (const auto& [label, sum] : sums) {
    if (sum.count == 0) continue;
    double mean = sum.total / static_cast<double>(sum.count);
    if (best == nullptr || mean > best_mean) {
      best = &label;
      best_mean = mean;
    }
  }
  // Compared at the values' own precision, so a mean of exactly 0.2 (as
  // the sidecar stores it) is not above the threshold.
  if (best == nullptr || !(static_cast<float>(best_mean) > 0.2f)) return std::nullopt;
  return *best;
}

size_t relabel_user_speaker(std::vector<meetings::TranscriptSegment>& segments, const std::string& label) {
  size_t renamed = 0;
  for (auto& seg : segments) {
    if (seg.speaker && *seg.speaker == label) {
      seg.speaker = kUserSpeaker;
      ++renamed;
    }
  }
  return renamed;
}

}  // namespace quil::pipeline
