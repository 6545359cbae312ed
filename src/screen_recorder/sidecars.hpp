// Reading back the two JSON-lines files the screen recorder writes beside
// a meeting's video while it records: the OCR-names sidecar (name-like
// texts of a sampled frame with a highlight value each) and the
// screen-text sidecar (all text of a sampled frame). Both lie in the
// folder "video" beside the meeting's audio recording, named after the
// recording's file stem: <stem>.ocr-names.jsonl and <stem>.screen-text.jsonl.
//
// A line is one JSON object (or an array of the values in field order);
// keys not listed are ignored. Lines that are blank, not valid JSON, have
// text after the value, lack a required key, repeat a key or hold a wrong
// type (null included; t_ms must be an integer without fraction or
// exponent) are skipped. A file that is missing, unreadable, not valid
// UTF-8 or without a valid line is absent. Nothing is logged; the loaders
// run without a lock and may read while the recorder still appends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quil::screen_recorder {

struct OcrItem {
  std::string t;   // the recognised text
  float hl = 0;    // highlight around it, 0..1
};

struct OcrNamesRow {
  int64_t t_ms = 0;  // on the meeting audio's timeline
  std::vector<OcrItem> items;
};

struct ScreenTextRow {
  int64_t t_ms = 0;
  std::string text;  // the frame's texts joined with "\n"
  float conf = 0;
};

std::optional<std::vector<OcrNamesRow>> load_ocr_names_sidecar(const std::filesystem::path& recording);
std::optional<std::vector<ScreenTextRow>> load_screen_text_sidecar(const std::filesystem::path& recording);

// "[mm:ss]" for a time on the meeting's timeline: whole minutes (at least
// two digits, not wrapped at 60) and seconds; a negative time is [00:00].
std::string screen_time_stamp(int64_t t_ms);

}  // namespace quil::screen_recorder
