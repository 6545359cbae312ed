// The canceller is speexdsp's preprocessor with only its noise suppressor
// on (no gain control, no dereverberation; its voice detection is off by
// default and left alone): a spectral suppressor that tracks the noise
// floor and attenuates it by up to 30 dB.
#include "nc/noise_canceller.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace quil::nc {

namespace {
constexpr int kNcSuppressDb = -30;
}

struct NoiseCanceller::State {
  SpeexPreprocessState* filter = nullptr;
  std::array<spx_int16_t, kNcFrame> pcm{};
};

NoiseCanceller::NoiseCanceller() : state_(new State) {
  state_->filter = speex_preprocess_state_init(static_cast<int>(kNcFrame), static_cast<int>(kNcRate));
  if (state_->filter == nullptr) {
    delete state_;
    throw std::bad_alloc();
  }
  int on = 1, off = 0, suppress = kNcSuppressDb;
  speex_preprocess_ctl(state_->filter, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_->filter, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  speex_preprocess_ctl(state_->filter, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_->filter, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

NoiseCanceller::~NoiseCanceller() {
  speex_preprocess_state_destroy(state_->filter);
  delete state_;
}

void NoiseCanceller::process_frame(std::span<const float, kNcFrame> in, std::span<float, kNcFrame> out) {
  for (size_t i = 0; i < kNcFrame; ++i) {
    const float x = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -32768.0f, 32767.0f);
    state_->pcm[i] = static_cast<spx_int16_t>(std::lrint(x));
  }
  speex_preprocess_run(state_->filter, state_->pcm.data());
  for (size_t i = 0; i < kNcFrame; ++i) out[i] = static_cast<float>(state_->pcm[i]);
}

std::array<float, kNcFrame> NoiseCanceller::process_frame(std::span<const float, kNcFrame> in) {
  std::array<float, kNcFrame> out{};
  process_frame(in, out);
  return out;
}

}  // namespace quil::nc
