#include "nc/fbank.hpp"

#include <sys/mman.h>

#include <array>
#include <cmath>
#include <numbers>

namespace quil::nc {
namespace {

constexpr size_t kFbankFftSize = 512;
constexpr size_t kFbankHalf = kFbankFftSize / 2;  // the complex transform's size
constexpr size_t kFbankBins = kFbankHalf + 1;     // 257 power bins

// Twiddles and the bit-reversal order of a 256-point complex transform,
// plus the 512-point twiddles that split it into a real transform.
struct FbankFftTables {
  std::array<float, kFbankHalf / 2> cos_half{}, sin_half{};  // e^{-2πik/256}
  std::array<float, kFbankBins> cos_full{}, sin_full{};       // e^{-2πik/512}
  std::array<uint16_t, kFbankHalf> reversed{};
  FbankFftTables() {
    for (size_t k = 0; k < kFbankHalf / 2; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / kFbankHalf;
      cos_half[k] = static_cast<float>(std::cos(angle));
      sin_half[k] = static_cast<float>(std::sin(angle));
    }
    for (size_t k = 0; k < kFbankBins; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / kFbankFftSize;
      cos_full[k] = static_cast<float>(std::cos(angle));
      sin_full[k] = static_cast<float>(std::sin(angle));
    }
    for (size_t i = 0; i < kFbankHalf; ++i) {
      size_t r = 0;
      for (size_t bit = 0, v = i; bit < 8; ++bit, v >>= 1) r = (r << 1) | (v & 1);
      reversed[i] = static_cast<uint16_t>(r);
    }
  }
};

const FbankFftTables& fbank_fft_tables() {
  static const FbankFftTables tables;
  return tables;
}

// The power spectrum |X[k]|², k = 0..256, of 512 real samples, through a
// 256-point complex transform of the even and odd samples.
void fbank_power_spectrum(const float* x, float* power) {
  const FbankFftTables& t = fbank_fft_tables();
  std::array<float, kFbankHalf> re, im;
  for (size_t n = 0; n < kFbankHalf; ++n) {
    re[t.reversed[n]] = x[2 * n];
    im[t.reversed[n]] = x[2 * n + 1];
  }
  // The first two stages at once: radix-4 butterflies need no multiply.
  for (size_t s = 0; s < kFbankHalf; s += 4) {
    const float ar = re[s] + re[s + 1], ai = im[s] + im[s + 1];
    const float br = re[s] - re[s + 1], bi = im[s] - im[s + 1];
    const float cr = re[s + 2] + re[s + 3], ci = im[s + 2] + im[s + 3];
    const float dr = re[s + 2] - re[s + 3], di = im[s + 2] - im[s + 3];
    re[s] = ar + cr;
    im[s] = ai + ci;
    re[s + 2] = ar - cr;
    im[s + 2] = ai - ci;
    re[s + 1] = br + di;  // b + (-i)·d
    im[s + 1] = bi - dr;
    re[s + 3] = br - di;
    im[s + 3] = bi + dr;
  }
  for (size_t len = 8; len <= kFbankHalf; len <<= 1) {
    const size_t half = len / 2;
    const size_t step = kFbankHalf / len;
    for (size_t j = 0; j < half; ++j) {
      const float wr = t.cos_half[j * step], wi = t.sin_half[j * step];
      for (size_t a = j; a < kFbankHalf; a += len) {
        const size_t b = a + half;
        const float br = re[b] * wr - im[b] * wi;
        const float bi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] += br;
        im[a] += bi;
      }
    }
  }
  for (size_t k = 0; k < kFbankBins; ++k) {
    const size_t i = k % kFbankHalf, j = (kFbankHalf - k) % kFbankHalf;
    // Even part (Z[k] + conj Z[N-k]) / 2, odd part (Z[k] - conj Z[N-k]) / 2i.
    const float er = 0.5f * (re[i] + re[j]), ei = 0.5f * (im[i] - im[j]);
    const float or_ = 0.5f * (im[i] + im[j]), oi = -0.5f * (re[i] - re[j]);
    const float xr = er + or_ * t.cos_full[k] - oi * t.sin_full[k];
    const float xi = ei + or_ * t.sin_full[k] + oi * t.cos_full[k];
    power[k] = xr * xr + xi * xi;
  }
}

// One triangular filter: its weights from bin `first` on.
struct FbankFilter {
  size_t first = 0;
  std::vector<float> weights;
};

std::vector<FbankFilter> fbank_filters(const std::vector<uint32_t>& edges) {
  std::vector<FbankFilter> filters(kFbankBands);
  for (size_t m = 0; m < kFbankBands; ++m) {
    const uint32_t l = edges[m], c = edges[m + 1], r = std::min<uint32_t>(edges[m + 2], kFbankBins);
    FbankFilter& f = filters[m];
    f.first = l;
    for (uint32_t k = l; k < r; ++k) {
      float w = 0;
      if (k < c) {
        w = static_cast<float>(k - l) / static_cast<float>(c - l);
      } else {
        w = static_cast<float>(r - k) / static_cast<float>(r - c);
      }
      f.weights.push_back(w);
    }
  }
  return filters;
}

// A whole recording's features run to hundreds of megabytes; faulting them
// in 4 KiB pages costs more than computing them, so large outputs ask the
// kernel for huge pages (a hint; nothing changes where it is refused).
void fbank_prefer_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

FbankLayout fbank_layout(uint32_t sample_rate) {
  FbankLayout layout;
  const float rate = static_cast<float>(sample_rate);
  layout.frame_length = static_cast<size_t>(std::max(0.0f, 25.0f * rate / 1000.0f));
  layout.frame_shift = static_cast<size_t>(std::max(0.0f, 10.0f * rate / 1000.0f));
  const size_t n = layout.frame_length;
  layout.window.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const float phase = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n > 1 ? n - 1 : 1);
    layout.window[i] = std::pow((1.0f - std::cos(phase)) * 0.5f, 0.85f);
  }
  const float mel_max = 2595.0f * std::log10(1.0f + rate / 2.0f / 700.0f);
  layout.edge_bins.resize(kFbankBands + 2);
  for (size_t j = 0; j < kFbankBands + 2; ++j) {
    const float f = 700.0f * (std::pow(10.0f, static_cast<float>(j) * mel_max / 81.0f / 2595.0f) - 1.0f);
    layout.edge_bins[j] = static_cast<uint32_t>(std::max(0.0f, std::floor(f * 513.0f / rate)));
  }
  return layout;
}

Fbank compute_fbank(std::span<const float> samples, uint32_t sample_rate) {
  Fbank out;
  if (sample_rate < 100) return out;
  const FbankLayout layout = fbank_layout(sample_rate);
  const size_t n = layout.frame_length, hop = layout.frame_shift;
  if (n == 0 || hop == 0 || samples.size() < n) return out;
  out.rows = (samples.size() - n) / hop + 1;
  out.values.reserve(out.rows * kFbankBands);  // rows are appended: no zero-filling pass
  fbank_prefer_huge_pages(out.values.data(), out.values.capacity() * sizeof(float));
  const std::vector<FbankFilter> filters = fbank_filters(layout.edge_bins);
  const size_t used = std::min(n, kFbankFftSize);
  std::array<float, kFbankFftSize> frame{};
  std::array<float, kFbankBins> power{};
  for (size_t t = 0; t < out.rows; ++t) {
    const float* x = samples.data() + t * hop;
    for (size_t i = 0; i < used; ++i) frame[i] = x[i] * 32768.0f * layout.window[i];
    fbank_power_spectrum(frame.data(), power.data());
    for (size_t m = 0; m < kFbankBands; ++m) {
      const FbankFilter& f = filters[m];
      float energy = 0;
      for (size_t k = 0; k < f.weights.size(); ++k) energy += power[f.first + k] * f.weights[k];
      out.values.push_back(std::log(energy + 1e-6f));
    }
  }
  return out;
}

}  // namespace quil::nc
