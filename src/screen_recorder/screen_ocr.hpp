// Reading the text on sampled screen frames (Tesseract, Japanese then
// English, line by line) and the two JSON-lines sidecars it feeds:
// <id>.ocr-names.jsonl (name-like texts with their box and a highlight
// value) and <id>.screen-text.jsonl (all text of a frame, at most every
// 10 s). Formats in sidecars.hpp. Tesseract's headers stay in screen_ocr.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quil::screen_recorder {

// A frame in 32-bit BGRA (or BGRx), rows of stride bytes.
struct BgraFrame {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// One recognised line: its text (trimmed), confidence 0..1, and its box
// normalised to the frame with the origin at the lower left.
struct OcrObservation {
  std::string text;
  float confidence = 0;
  double x = 0, y = 0, w = 0, h = 0;
};

// The lines of the frame in reading order; empty when nothing was read or
// the recogniser cannot start (its data missing). Blocking (about a second
// for a 1280×720 frame); one recogniser per thread, made at first use.
std::vector<OcrObservation> recognise_text(const BgraFrame& frame);

// The share of 164 points on the border of a box 2.5 times as wide and 6
// times as high as the text's (clipped to the frame) whose colour is a
// blue or green highlight; three decimals. 0 without pixels.
double highlight_ratio(const BgraFrame& frame, const OcrObservation& box);

// The names line of a frame (up to 30 lines of 1 to 40 characters holding
// a letter); nullopt when none qualifies. No line end.
std::optional<std::string> ocr_names_line(const BgraFrame& frame, std::span<const OcrObservation> lines,
                                          int64_t t_ms);
// The screen-text line (the first 80 non-empty lines joined by "\n", mean
// confidence); nullopt when every line is empty. No line end.
std::optional<std::string> screen_text_line(std::span<const OcrObservation> lines, int64_t t_ms);

// Appends line and "\n" to the file, creating it 0600 when missing
// (O_NOFOLLOW: a link there is not written through). Errors are ignored.
void append_sidecar_line(const std::filesystem::path& file, const std::string& line);

}  // namespace quil::screen_recorder
