// The on-screen text of a meeting as context for its notes: one line per
// distinct screen state, "[mm:ss] text", near-duplicates of the previous
// kept state dropped, the whole thinned to a character budget. Pure.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "screen_recorder/sidecars.hpp"

namespace quil::screen_recorder {

// A row is dropped when its text is this similar to the last kept one.
inline constexpr float kScreenTextSimilarityLimit = 0.82f;

struct ScreenTextContext {
  std::optional<std::string> text;  // absent when nothing was kept
  size_t frames_total = 0;          // rows given
  size_t frames_kept = 0;
  size_t chars_kept = 0;            // characters of the kept texts, stamps and line breaks not counted
};

// Each row's text with white space runs folded to one space; empty texts
// and texts at least 0.82 similar to the last kept one are dropped. While
// the kept texts exceed budget characters and more than one is kept, every
// second entry is dropped (the 1st, 3rd, 5th, ... stay); a single entry
// longer than the budget is cut to it.
ScreenTextContext build_screen_text_context(std::span<const ScreenTextRow> rows, size_t budget);

// How often each pair of neighbouring characters occurs in text; a pair is
// the UTF-8 bytes of its two characters.
std::map<std::string, size_t> bigram_counts(std::string_view text);

// Shared pairs over all pairs (sum of minimum over sum of maximum counts);
// for a text without pairs: 1 when both texts are identical, else 0.
float bigram_similarity(std::string_view a, std::string_view b);

}  // namespace quil::screen_recorder
