#include "nc/nc_processor.hpp"

#include <algorithm>
#include <cmath>

namespace quil::nc {
namespace {
constexpr float kNcpSmoothing = 0.85f;
constexpr float kNcpFloor = 0.7f;
}  // namespace

NcProcessor::NcProcessor(std::unique_ptr<VoiceIsolator> isolator) : isolator_(std::move(isolator)) {
  pending_.reserve(kNcFrame * 2);
}

NcProcessor::~NcProcessor() = default;

void NcProcessor::process(std::span<const float> samples, std::vector<float>& out) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const size_t blocks = pending_.size() / kNcFrame;
  std::array<float, kNcFrame> scaled, denoised, gated;
  for (size_t b = 0; b < blocks; ++b) {
    const float* in = pending_.data() + b * kNcFrame;
    for (size_t i = 0; i < kNcFrame; ++i) scaled[i] = in[i] * 32767.0f;
    canceller_.process_frame(scaled, denoised);
    if (isolator_) {
      isolator_->process_frame(scaled, gated);
      for (size_t i = 0; i < kNcFrame; ++i) {
        if (std::abs(scaled[i]) > 1.0f) {
          denoised[i] *= kNcpFloor + (1.0f - kNcpFloor) * std::clamp(gated[i] / scaled[i], 0.0f, 1.0f);
        }
      }
    }
    for (size_t i = 0; i < kNcFrame; ++i) {
      previous_ = kNcpSmoothing * (denoised[i] / 32767.0f) + (1.0f - kNcpSmoothing) * previous_;
      out.push_back(previous_);
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(blocks * kNcFrame));
}

}  // namespace quil::nc
