// Log-mel filterbank features: one row of 80 band energies per 10 ms of
// mono audio, the input of the speaker-embedding model (voice isolation,
// enrolment and speaker diarization).
//
// Frames of 25 ms every 10 ms, a 0.85-powered Hann window, a 512-point
// power spectrum, 80 triangular mel filters up to half the rate and the
// natural log of each band's energy plus 1e-6. No pre-emphasis, no mean
// removal, no dither, no normalisation. Samples are taken in [-1, 1] and
// scaled to the 16-bit range first.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quil::nc {

inline constexpr size_t kFbankBands = 80;

// A matrix of rows x 80 values, row-major.
struct Fbank {
  size_t rows = 0;
  std::vector<float> values;
  std::span<const float> row(size_t t) const { return {values.data() + t * kFbankBands, kFbankBands}; }
};

// The features of the samples at sample_rate Hz (callers pass 16,000). Too
// little audio for one 25 ms frame, or a rate below 100 Hz, gives 0 rows.
Fbank compute_fbank(std::span<const float> samples, uint32_t sample_rate);

// The working values for a rate, for tests and tools: the frame length and
// shift in samples, the window, and the 82 edge bins of the filters.
struct FbankLayout {
  size_t frame_length = 0;
  size_t frame_shift = 0;
  std::vector<float> window;
  std::vector<uint32_t> edge_bins;
};
FbankLayout fbank_layout(uint32_t sample_rate);

}  // namespace quil::nc
