// The recorder's picture from a captured screen frame: 4:2:0 YUV (BT.601,
// limited range) of a fixed size, the frame scaled to the largest centred
// rectangle of its own shape, black around it. Each step is one SIMD pass
// (libyuv, opened by the first recording rather than at program start):
// the frame is scaled in RGB, averaging areas when it shrinks so
// that one-pixel strokes of text stay visible, then turned into YUV.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "screen_recorder/screen_ocr.hpp"

namespace quil::screen_recorder {

struct PictureRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PictureRect&) const = default;
};

// Where a width×height frame whose pixels are par_n/par_d as wide as high
// lands in a frame_width×frame_height picture: as large as fits with its
// shape kept, centred, on even coordinates and of even size (each 2×2 block
// shares one colour sample), at least 2×2.
PictureRect fitted_place(int width, int height, int frame_width, int frame_height, int par_n = 1, int par_d = 1);

// Whether libyuv can be loaded (it is, by the first call); the loader's
// reason when not ("cannot load libyuv.so.0: ..."). Thread-safe.
std::expected<void, std::string> frame_scaling_available();

// One 4:2:0 picture: full-size luma, half-size colour planes.
struct I420Picture {
  uint8_t* y = nullptr;
  int y_stride = 0;
  uint8_t* u = nullptr;
  int u_stride = 0;
  uint8_t* v = nullptr;
  int v_stride = 0;
  int width = 0, height = 0;  // even
};

// One per stream; not thread-safe. Keeps the scaled frame between the two
// passes in a buffer that grows to the largest picture, never per frame.
class FrameScaler {
 public:
  // Writes in at fitted_place in out, and black around it unless
  // bars_in_place says out already has them for this placement (a pooled
  // picture written before: the bars cost a seventh of the conversion).
  // Writes nothing while frame_scaling_available() fails.
  void convert(const BgraFrame& in, const I420Picture& out, int par_n = 1, int par_d = 1,
               bool bars_in_place = false);

 private:
  std::vector<uint8_t> scaled_;
};

}  // namespace quil::screen_recorder
