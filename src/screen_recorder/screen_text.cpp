#include "screen_recorder/screen_text.hpp"

#include <vector>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::screen_recorder {
namespace {

// The characters of text as byte slices (an invalid byte is one character).
std::vector<std::string_view> screen_text_chars(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    size_t len = util::utf8_char_size(text, i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string screen_text_folded(std::string_view text) {
  std::string out;
  for (std::string_view piece : util::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

struct KeptScreenText {
  int64_t t_ms;
  std::string text;
};

size_t screen_text_kept_chars(const std::vector<KeptScreenText>& kept) {
  size_t total = 0;
  for (const auto& k : kept) total += util::utf8_length(k.text);
  return total;
}

}  // namespace

std::map<std::string, size_t> bigram_counts(std::string_view text) {
  std::map<std::string, size_t> counts;
  auto chars = screen_text_chars(text);
  for (size_t i = 1; i < chars.size(); ++i) ++counts[std::string(chars[i - 1]) + std::string(chars[i])];
  return counts;
}

float bigram_similarity(std::string_view a, std::string_view b) {
  auto ca = bigram_counts(a);
  auto cb = bigram_counts(b);
  if (ca.empty() || cb.empty()) return a == b ? 1.0f : 0.0f;
  size_t shared = 0, all = 0;
  for (const auto& [pair, n] : ca) {
    auto it = cb.find(pair);
    size_t m = it == cb.end() ? 0 : it->second;
    shared += std::min(n, m);
    all += std::max(n, m);
  }
  for (const auto& [pair, m] : cb) {
    if (!ca.contains(pair)) all += m;
  }
  return all == 0 ? 0.0f : static_cast<float>(shared) / static_cast<float>(all);
}

ScreenTextContext build_screen_text_context(std::span<const ScreenTextRow> rows, size_t budget) {
  ScreenTextContext out;
  out.frames_total = rows.size();
  std::vector<KeptScreenText> kept;
  for (const ScreenTextRow& row : rows) {
    std::string text = screen_text_folded(row.text);
    if (text.empty()) continue;
    if (!kept.empty() && bigram_similarity(kept.back().text, text) >= kScreenTextSimilarityLimit) continue;
    kept.push_back({row.t_ms, std::move(text)});
  }
  while (screen_text_kept_chars(kept) > budget && kept.size() > 1) {
    std::vector<KeptScreenText> thinned;
    for (size_t i = 0; i < kept.size(); i += 2) thinned.push_back(std::move(kept[i]));
    kept = std::move(thinned);
  }
  if (kept.size() == 1 && util::utf8_length(kept[0].text) > budget) kept[0].text = util::utf8_truncate(kept[0].text, budget);
  if (kept.empty()) return out;
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += screen_time_stamp(kept[i].t_ms) + " " + kept[i].text;
  }
  out.text = std::move(joined);
  out.frames_kept = kept.size();
  out.chars_kept = screen_text_kept_chars(kept);
  return out;
}

}  // namespace quil::screen_recorder
