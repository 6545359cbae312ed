// Sample-rate conversion of one mono float stream (soxr, high quality):
// playback's step from a file's rate, times the speed factor, to the
// output device's rate.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quil::audio {

// Not thread-safe; one per stream.
class RateConverter {
 public:
  // Rates in Hz, each at least 1. Errors: the resampler's text.
  static std::expected<std::unique_ptr<RateConverter>, std::string> create(double in_rate, double out_rate);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // Converts in and appends what is ready to out. Some output lags behind
  // the input (the filter's length) until flush().
  void process(std::span<const float> in, std::vector<float>& out);
  // Appends the rest at the end of the stream.
  void flush(std::vector<float>& out);

 private:
  struct Handle;
  RateConverter(std::unique_ptr<Handle> handle, double ratio);
  std::unique_ptr<Handle> handle_;
  double ratio_;  // out / in
};

}  // namespace quil::audio
