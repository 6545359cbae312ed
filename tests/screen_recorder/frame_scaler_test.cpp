// The recorder's own scaling and colour conversion, against a slow
// reference: where the frame lands, its colours (BT.601, limited range),
// sharp edges where the reference puts them, black around it, and thin
// strokes of text that survive shrinking.
#include "screen_recorder/frame_scaler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quil::screen_recorder {
namespace {

struct Rgb {
  int r, g, b;
};

struct Yuv {
  int y, u, v;
};

// BT.601, limited range, by its defining formula.
Yuv reference_yuv(Rgb c) {
  const double y = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255;
  const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255;
  const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255;
  return {int(std::lround(y)), int(std::lround(u)), int(std::lround(v))};
}

// A BGRx frame with a padded row stride, as captures have.
struct TestFrame {
  int width, height, stride;
  std::vector<uint8_t> bytes;
  TestFrame(int w, int h) : width(w), height(h), stride(w * 4 + 12), bytes(size_t(stride) * h, 0xAB) {}
  void set(int x, int y, Rgb c) {
    uint8_t* p = &bytes[size_t(y) * stride + x * 4];
    p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 0xFF;
  }
  BgraFrame view() const { return {bytes.data(), width, height, stride}; }
};

// An I420 picture whose planes are wider than the picture, as pools give.
struct TestPicture {
  int width, height;
  std::vector<uint8_t> y, u, v;
  TestPicture(int w, int h)
      : width(w), height(h), y(size_t(w + 16) * h, 0x55), u(size_t(w / 2 + 8) * h / 2, 0x55),
        v(size_t(w / 2 + 8) * h / 2, 0x55) {}
  I420Picture planes() { return {y.data(), width + 16, u.data(), width / 2 + 8, v.data(), width / 2 + 8, width, height}; }
  int luma(int px, int py) const { return y[size_t(py) * (width + 16) + px]; }
  Yuv at(int px, int py) const {
    const size_t c = size_t(py / 2) * (width / 2 + 8) + px / 2;
    return {luma(px, py), u[c], v[c]};
  }
};

TEST(FrameScaler, TheFrameLandsCentredWithItsShapeKeptOnEvenCoordinates) {
  struct Case {
    int width, height, par_n, par_d;
    PictureRect place;
  };
  const Case cases[] = {
      {1024, 768, 1, 1, {160, 0, 960, 720}},  // 4:3 between bars
      {1920, 1080, 1, 1, {0, 0, 1280, 720}},  // 16:9 fills the picture
      {1280, 720, 1, 1, {0, 0, 1280, 720}},
      {1001, 777, 1, 1, {176, 0, 928, 720}},  // odd size: 927.6 rounds to an even 928
      {2560, 600, 1, 1, {0, 210, 1280, 300}},  // wider than the picture: bars above and below
      {640, 720, 2, 1, {0, 0, 1280, 720}},    // pixels twice as wide as high
      {4000, 1, 1, 1, {0, 358, 1280, 2}},     // never thinner than one colour sample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(fitted_place(c.width, c.height, 1280, 720, c.par_n, c.par_d), c.place);
  }
}

// Four quadrants of flat colour with sharp edges between them, on frames of
// odd size, shrunk, enlarged or kept: every pixel whose reference
// neighbourhood is flat has the quadrant's colour, edge pixels lie between
// their two sides, and the bars are black.
TEST(FrameScaler, ColoursEdgesAndBarsMatchTheReference) {
  const std::array<Rgb, 4> quadrant = {Rgb{220, 30, 40}, Rgb{20, 180, 60}, Rgb{30, 50, 200}, Rgb{250, 250, 250}};
  struct Case {
    int width, height, out_width, out_height;
  };
  const Case cases[] = {{33, 21, 64, 36}, {97, 57, 64, 36}, {64, 36, 64, 36}, {21, 33, 64, 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " into " << c.out_width << "x" << c.out_height);
    TestFrame frame(c.width, c.height);
    const int split_x = c.width / 2, split_y = c.height / 2;
    auto colour_at = [&](int x, int y) { return quadrant[(x >= split_x ? 1 : 0) + (y >= split_y ? 2 : 0)]; };
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) frame.set(x, y, colour_at(x, y));
    }
    TestPicture picture(c.out_width, c.out_height);
    FrameScaler scaler;
    scaler.convert(frame.view(), picture.planes());
    const PictureRect place = fitted_place(c.width, c.height, c.out_width, c.out_height);

    // The reference: the source pixel under each picture pixel's centre.
    auto reference = [&](int px, int py) {
      const double sx = (px - place.x + 0.5) * c.width / place.width;
      const double sy = (py - place.y + 0.5) * c.height / place.height;
      return reference_yuv(colour_at(int(sx), int(sy)));
    };
    auto inside = [&](int px, int py) {
      return px >= place.x && px < place.x + place.width && py >= place.y && py < place.y + place.height;
    };
    int flat_checked = 0, edges_checked = 0;
    for (int py = 0; py < c.out_height; ++py) {
      for (int px = 0; px < c.out_width; ++px) {
        const Yuv got = picture.at(px, py);
        if (!inside(px, py)) {
          ASSERT_EQ(got.y, 16) << px << "," << py;
          ASSERT_EQ(got.u, 128) << px << "," << py;
          ASSERT_EQ(got.v, 128) << px << "," << py;
          continue;
        }
        const Yuv want = reference(px, py);
        bool flat = true;
        int lo = want.y, hi = want.y;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            const int qx = std::clamp(px + dx, place.x, place.x + place.width - 1);
            const int qy = std::clamp(py + dy, place.y, place.y + place.height - 1);
            const Yuv n = reference(qx, qy);
            flat = flat && n.y == want.y && n.u == want.u && n.v == want.v;
            lo = std::min(lo, n.y), hi = std::max(hi, n.y);
          }
        }
        if (flat) {
          ++flat_checked;
          ASSERT_NEAR(got.y, want.y, 2) << px << "," << py;
          ASSERT_NEAR(got.u, want.u, 2) << px << "," << py;
          ASSERT_NEAR(got.v, want.v, 2) << px << "," << py;
        } else {
          ++edges_checked;
          ASSERT_GE(got.y, lo - 2) << px << "," << py;
          ASSERT_LE(got.y, hi + 2) << px << "," << py;
        }
      }
    }
    EXPECT_GT(flat_checked, place.width * place.height / 3);
    EXPECT_GT(edges_checked, 0);
  }
}

// One-pixel dark strokes on white at every phase of a 1.5× shrink (a
// 1920-wide window into 1280): each still darkens the picture where it
// lands, as text must stay readable in the video.
TEST(FrameScaler, OnePixelStrokesStayVisibleWhenShrunk) {
  TestFrame frame(96, 54);
  for (int y = 0; y < 54; ++y) {
    for (int x = 0; x < 96; ++x) frame.set(x, y, {255, 255, 255});
  }
  const std::vector<int> strokes = {10, 21, 32, 43, 54, 65, 76, 87};
  for (int x : strokes) {
    for (int y = 0; y < 54; ++y) frame.set(x, y, {0, 0, 0});
  }
  TestPicture picture(64, 36);
  FrameScaler scaler;
  scaler.convert(frame.view(), picture.planes());
  const int white = reference_yuv({255, 255, 255}).y;
  for (int x : strokes) {
    SCOPED_TRACE(::testing::Message() << "stroke at " << x);
    const int landed = int(x / 1.5);
    int darkest = 255;
    for (int px = std::max(0, landed - 1); px <= std::min(63, landed + 1); ++px) darkest = std::min(darkest, picture.luma(px, 18));
    EXPECT_LT(darkest, white - 40) << "the stroke faded away";
  }
}

// A pooled picture that already holds its bars keeps what is there outside
// the frame's place; the frame itself is written as always.
TEST(FrameScaler, BarsAlreadyInPlaceAreNotDrawnAgain) {
  TestFrame frame(40, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) frame.set(x, y, {250, 250, 250});
  }
  TestPicture picture(64, 36);
  FrameScaler scaler;
  scaler.convert(frame.view(), picture.planes(), 1, 1, /*bars_in_place=*/true);
  const PictureRect place = fitted_place(40, 30, 64, 36);
  ASSERT_EQ(place, (PictureRect{8, 0, 48, 36}));
  EXPECT_EQ(picture.luma(0, 10), 0x55);
  EXPECT_EQ(picture.luma(63, 10), 0x55);
  EXPECT_NEAR(picture.luma(32, 18), reference_yuv({250, 250, 250}).y, 2);
}

}  // namespace
}  // namespace quil::screen_recorder
