#include "screen_recorder/frame_scaler.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

#include "pal/lazy_library.hpp"

namespace quil::screen_recorder {

namespace {

// libyuv's entry points, C functions in its namespace.
struct FrameScalerYuvCalls {
  decltype(&libyuv::ARGBScale) argb_scale = nullptr;
  decltype(&libyuv::ARGBToI420) argb_to_i420 = nullptr;
  decltype(&libyuv::I420Rect) i420_rect = nullptr;
};

const std::expected<FrameScalerYuvCalls, std::string>& frame_scaler_yuv() {
  static const std::expected<FrameScalerYuvCalls, std::string> loaded =
      []() -> std::expected<FrameScalerYuvCalls, std::string> {
    static constexpr const char* kNames[] = {"ARGBScale", "ARGBToI420", "I420Rect"};
    auto symbols = pal::open_library({"libyuv.so.0"}, kNames);
    if (!symbols) return std::unexpected(symbols.error());
    return FrameScalerYuvCalls{.argb_scale = reinterpret_cast<decltype(&libyuv::ARGBScale)>((*symbols)[0]),
                               .argb_to_i420 = reinterpret_cast<decltype(&libyuv::ARGBToI420)>((*symbols)[1]),
                               .i420_rect = reinterpret_cast<decltype(&libyuv::I420Rect)>((*symbols)[2])};
  }();
  return loaded;
}

// Limited-range black.
constexpr int kBlackY = 16;
constexpr int kBlackChroma = 128;

int nearest_even(int64_t numerator, int64_t denominator) {
  return static_cast<int>(((2 * numerator + denominator) / (2 * denominator)) & ~int64_t{1});
}

void fill_black(const FrameScalerYuvCalls& yuv, const I420Picture& out, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  yuv.i420_rect(out.y, out.y_stride, out.u, out.u_stride, out.v, out.v_stride, x, y, width, height, kBlackY,
                kBlackChroma, kBlackChroma);
}

}  // namespace

std::expected<void, std::string> frame_scaling_available() {
  if (const auto& yuv = frame_scaler_yuv(); !yuv) return std::unexpected(yuv.error());
  return {};
}

PictureRect fitted_place(int width, int height, int frame_width, int frame_height, int par_n, int par_d) {
  if (par_n <= 0 || par_d <= 0) par_n = par_d = 1;
  // The frame's shape as shown: width·par_n : height·par_d.
  const int64_t shown_w = int64_t{width} * par_n, shown_h = int64_t{height} * par_d;
  PictureRect place{0, 0, frame_width, frame_height};
  if (shown_w <= 0 || shown_h <= 0) return place;
  if (shown_w * frame_height >= shown_h * frame_width) {
    place.height = std::clamp(nearest_even(int64_t{frame_width} * shown_h, shown_w), 2, frame_height);
  } else {
    place.width = std::clamp(nearest_even(int64_t{frame_height} * shown_w, shown_h), 2, frame_width);
  }
  place.x = ((frame_width - place.width) / 2) & ~1;
  place.y = ((frame_height - place.height) / 2) & ~1;
  return place;
}

void FrameScaler::convert(const BgraFrame& in, const I420Picture& out, int par_n, int par_d, bool bars_in_place) {
  const auto& loaded = frame_scaler_yuv();
  if (!loaded) return;
  const FrameScalerYuvCalls& yuv = *loaded;
  const PictureRect place = fitted_place(in.width, in.height, out.width, out.height, par_n, par_d);
  if (!bars_in_place) {
    fill_black(yuv, out, 0, 0, out.width, place.y);
    fill_black(yuv, out, 0, place.y + place.height, out.width, out.height - place.y - place.height);
    fill_black(yuv, out, 0, place.y, place.x, place.height);
    fill_black(yuv, out, place.x + place.width, place.y, out.width - place.x - place.width, place.height);
  }
  const uint8_t* rgb = in.pixels;
  int rgb_stride = in.stride;
  if (in.width != place.width || in.height != place.height) {
    // libyuv's "ARGB" is B, G, R, A in memory: the screen's BGRx.
    scaled_.resize(size_t(place.width) * place.height * 4);
    yuv.argb_scale(in.pixels, in.stride, in.width, in.height, scaled_.data(), place.width * 4, place.width,
                      place.height, libyuv::kFilterBox);
    rgb = scaled_.data();
    rgb_stride = place.width * 4;
  }
  yuv.argb_to_i420(rgb, rgb_stride, out.y + place.y * out.y_stride + place.x, out.y_stride,
                     out.u + place.y / 2 * out.u_stride + place.x / 2, out.u_stride,
                     out.v + place.y / 2 * out.v_stride + place.x / 2, out.v_stride, place.width, place.height);
}

}  // namespace quil::screen_recorder
