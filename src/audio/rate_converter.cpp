// The only file that sees soxr.
#include "audio/rate_converter.hpp"

#include <soxr.h>

#include <cmath>

namespace quil::audio {

struct RateConverter::Handle {
  soxr_t soxr = nullptr;
  ~Handle() {
    if (soxr != nullptr) soxr_delete(soxr);
  }
};

RateConverter::RateConverter(std::unique_ptr<Handle> handle, double ratio) : handle_(std::move(handle)), ratio_(ratio) {}
RateConverter::~RateConverter() = default;

std::expected<std::unique_ptr<RateConverter>, std::string> RateConverter::create(double in_rate, double out_rate) {
  if (!(in_rate >= 1) || !(out_rate >= 1) || !std::isfinite(in_rate) || !std::isfinite(out_rate)) {
    return std::unexpected("invalid sample rate");
  }
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  auto handle = std::make_unique<Handle>();
  handle->soxr = soxr_create(in_rate, out_rate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || handle->soxr == nullptr) return std::unexpected(std::string(error != nullptr ? error : "soxr_create failed"));
  return std::unique_ptr<RateConverter>(new RateConverter(std::move(handle), out_rate / in_rate));
}

void RateConverter::process(std::span<const float> in, std::vector<float>& out) {
  if (in.empty()) return;  // soxr reads no input as the end of the stream
  size_t used = 0;
  do {
    const size_t room = static_cast<size_t>(std::ceil((in.size() - used) * ratio_)) + 64;
    const size_t at = out.size();
    out.resize(at + room);
    size_t in_done = 0, out_done = 0;
    soxr_process(handle_->soxr, in.data() + used, in.size() - used, &in_done, out.data() + at, room, &out_done);
    out.resize(at + out_done);
    used += in_done;
    if (in_done == 0 && out_done == 0) break;
  } while (used < in.size());
}

void RateConverter::flush(std::vector<float>& out) {
  for (;;) {
    const size_t at = out.size();
    out.resize(at + 1024);
    size_t out_done = 0;
    soxr_process(handle_->soxr, nullptr, 0, nullptr, out.data() + at, 1024, &out_done);
    out.resize(at + out_done);
    if (out_done == 0) return;
  }
}

}  // namespace quil::audio
