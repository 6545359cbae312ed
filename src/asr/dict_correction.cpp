#include "asr/dict_correction.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::asr {
namespace {

using Chars = std::u32string;

// Bytes that are not UTF-8 become values above U+10FFFF and are written
// back unchanged, so correcting never alters what it does not replace.
constexpr char32_t kRawByte = 0x110000;

Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len > 1 && i + len <= s.size() && util::is_valid_utf8(s.substr(i, len))) {
      char32_t cp = len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(len == 1 ? char32_t(b) : kRawByte + b);
      ++i;
    }
  }
  return out;
}

std::string encode(const Chars& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (c >= kRawByte) {
      out.push_back(static_cast<char>(c - kRawByte));
    } else {
      util::append_utf8(out, c);
    }
  }
  return out;
}

bool is_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

struct Script {
  bool has_cjk = false;
  bool only_alnum = true;
};

Script script_of(std::u32string_view s) {
  Script out;
  for (char32_t c : s) {
    out.has_cjk = out.has_cjk || is_cjk(c);
    out.only_alnum = out.only_alnum && is_alnum(c);
  }
  return out;
}

// The largest distance accepted for a candidate of k characters: d < 3 and
// d / k <= 0.34.
size_t max_distance(size_t k) {
  size_t best = 0;
  for (size_t d = 1; d < 3; ++d) {
    if (static_cast<double>(d) / static_cast<double>(k) <= 0.34) best = d;
  }
  return best;
}

// A 64-bit fingerprint of a set of characters.
uint64_t char_bit(char32_t c) { return uint64_t{1} << ((c * 0x9E3779B1u) >> 26); }
uint64_t bigram(char32_t a, char32_t b) { return (uint64_t(a) << 32) | b; }

// What a text offers, for ruling out entries without scanning it: any match
// within max_distance edits keeps one of the candidate's max_distance + 1
// pieces intact, so a piece whose characters or neighbouring pairs are all
// absent from the text cannot be part of a match.
struct TextIndex {
  uint64_t chars = 0;
  std::vector<uint64_t> pairs;  // sorted

  explicit TextIndex(const Chars& text) {
    pairs.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      chars |= char_bit(text[i]);
      if (i + 1 < text.size()) pairs.push_back(bigram(text[i], text[i + 1]));
    }
    std::ranges::sort(pairs);
  }
  bool has_pair(uint64_t pair) const { return std::ranges::binary_search(pairs, pair); }
};

struct Piece {
  uint64_t chars = 0;
  std::vector<uint64_t> pairs;
};

struct Candidate {
  Chars text;
  Script script;
  size_t max_d = 0;
  uint64_t chars = 0;  // fingerprint of all its characters
  std::vector<Piece> pieces;

  explicit Candidate(Chars chars_in)
      : text(std::move(chars_in)), script(script_of(text)), max_d(max_distance(text.size())) {
    for (char32_t c : text) chars |= char_bit(c);
    size_t n = text.size(), count = max_d + 1;
    for (size_t i = 0; i < count; ++i) {
      size_t from = n * i / count, to = n * (i + 1) / count;
      Piece piece;
      for (size_t j = from; j < to; ++j) {
        piece.chars |= char_bit(text[j]);
        if (j + 1 < to) piece.pairs.push_back(bigram(text[j], text[j + 1]));
      }
      if (to > from) pieces.push_back(std::move(piece));
    }
  }

  bool may_occur_in(const TextIndex& index) const {
    for (const auto& piece : pieces) {
      if ((piece.chars & ~index.chars) != 0) continue;
      if (std::ranges::all_of(piece.pairs, [&](uint64_t p) { return index.has_pair(p); })) return true;
    }
    return false;
  }
};

struct PreparedEntry {
  std::string term_utf8;
  Candidate term;
  std::optional<Candidate> reading;  // only a reading of more than 2 characters
  // The character fingerprints of all pieces of both candidates, kept
  // together so most entries are ruled out by a few word operations.
  std::array<uint64_t, 6> piece_chars{};
  size_t piece_count = 0;

  bool may_match(uint64_t text_chars) const {
    for (size_t i = 0; i < piece_count; ++i) {
      if ((piece_chars[i] & ~text_chars) == 0) return true;
    }
    return false;
  }
};

PreparedEntry prepare(const TermEntry& entry) {
  PreparedEntry out{entry.term, Candidate(decode(entry.term)), std::nullopt};
  if (entry.reading) {
    Chars r = decode(*entry.reading);
    if (r.size() > 2) out.reading.emplace(std::move(r));
  }
  for (const Candidate* c : {&out.term, out.reading ? &*out.reading : nullptr}) {
    if (c == nullptr) continue;
    for (const auto& piece : c->pieces) out.piece_chars[out.piece_count++] = piece.chars;
  }
  return out;
}

uint64_t chars_of(const Chars& text) {
  uint64_t mask = 0;
  for (char32_t c : text) mask |= char_bit(c);
  return mask;
}

// Levenshtein distance of a and b, or limit + 1 once it is certain to exceed limit.
size_t bounded_distance(std::u32string_view a, std::u32string_view b, size_t limit) {
  size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::array<size_t, 64> small_prev, small_cur;  // filled before read
  std::vector<size_t> big_prev, big_cur;
  size_t* prev = small_prev.data();
  size_t* cur = small_cur.data();
  if (m + 1 > small_prev.size()) {
    big_prev.resize(m + 1);
    big_cur.resize(m + 1);
    prev = big_prev.data();
    cur = big_cur.data();
  }
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    size_t row_min = cur[0];
    for (size_t j = 1; j <= m; ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit) return limit + 1;
    std::swap(prev, cur);
  }
  return std::min(prev[m], limit + 1);
}

bool script_clash(const Script& word, const Script& window) {
  return (word.has_cjk && window.only_alnum) || (window.has_cjk && word.only_alnum);
}

struct Match {
  size_t start = 0;
  size_t length = 0;
  size_t distance = 0;
};

// Running counts of Japanese and of alphanumeric characters, so the script
// of any window is known without walking it.
struct ScriptCounts {
  std::vector<uint32_t> cjk{0};
  std::vector<uint32_t> alnum{0};

  explicit ScriptCounts(const Chars& text) {
    cjk.reserve(text.size() + 1);
    alnum.reserve(text.size() + 1);
    for (char32_t c : text) {
      cjk.push_back(cjk.back() + (is_cjk(c) ? 1 : 0));
      alnum.push_back(alnum.back() + (is_alnum(c) ? 1 : 0));
    }
  }
  Script window(size_t start, size_t length) const {
    return Script{cjk[start + length] > cjk[start], alnum[start + length] - alnum[start] == length};
  }
};

// Step through every window of rest (from p) for both candidates.
std::optional<Match> best_match(const Chars& text, size_t p, const PreparedEntry& entry) {
  std::optional<Match> best;
  const size_t end = text.size();
  const ScriptCounts counts(text);
  const std::array<const Candidate*, 2> candidates = {&entry.term, entry.reading ? &*entry.reading : nullptr};
  // Per candidate, running counts of the text's characters that may occur in
  // it: every other character of a window costs at least one edit, so most
  // windows are refused without computing their distance.
  std::array<std::vector<uint32_t>, 2> shared;
  for (size_t which = 0; which < 2; ++which) {
    if (candidates[which] == nullptr) continue;
    shared[which].reserve(end + 1);
    shared[which].push_back(0);
    for (char32_t c : text) shared[which].push_back(shared[which].back() + ((char_bit(c) & ~candidates[which]->chars) == 0));
  }
  for (size_t s = p; s < end; ++s) {
    for (size_t which = 0; which < 2; ++which) {
      const Candidate* k = candidates[which];
      if (k == nullptr) continue;
      size_t klen = k->text.size();
      size_t shortest = klen <= 1 ? 1 : klen - 1;
      for (size_t w = shortest; w <= klen + 1; ++w) {
        if (s + w > end) break;
        if (w - (shared[which][s + w] - shared[which][s]) > k->max_d) continue;
        std::u32string_view window(text.data() + s, w);
        Script ws = counts.window(s, w);
        if (script_clash(entry.term.script, ws)) continue;
        if (which == 1 && script_clash(k->script, ws)) continue;
        size_t d = bounded_distance(window, k->text, k->max_d);
        if (d > k->max_d) continue;
        if (!best || d < best->distance || (d == best->distance && w > best->length)) best = Match{s, w, d};
      }
    }
  }
  return best;
}

size_t apply_entry(Chars& text, const PreparedEntry& entry, std::optional<TextIndex>& index) {
  if (!index) index.emplace(text);
  if (!entry.term.may_occur_in(*index) && !(entry.reading && entry.reading->may_occur_in(*index))) return 0;
  size_t made = 0;
  size_t p = 0;
  while (p <= text.size() && text.size() - p >= 2) {
    auto match = best_match(text, p, entry);
    if (!match) break;
    std::u32string_view found(text.data() + match->start, match->length);
    if (found == entry.term.text) {
      p = match->start + match->length;
      continue;
    }
    text.replace(match->start, match->length, entry.term.text);
    index.reset();
    ++made;
    if (made == kMaxReplacementsPerTerm) {
      util::logger("quil::asr::dict_correction")
          ->warn("dict_correction: term '{}' reached max {} replacements in one segment — stopping",
                 util::escape_for_log(entry.term_utf8), kMaxReplacementsPerTerm);
      break;
    }
    p = match->start + entry.term.text.size();
  }
  return made;
}

Corrected correct_prepared(std::string_view text, const std::vector<PreparedEntry>& entries) {
  if (text.size() < 2 || entries.empty()) return {std::string(text), 0};
  Chars chars = decode(text);
  if (chars.size() < 2) return {std::string(text), 0};
  uint64_t mask = chars_of(chars);
  std::optional<TextIndex> index;
  size_t total = 0;
  for (const auto& entry : entries) {
    if (!entry.may_match(mask)) continue;
    size_t made = apply_entry(chars, entry, index);
    if (made > 0) mask = chars_of(chars);
    total += made;
  }
  if (total == 0) return {std::string(text), 0};
  return {encode(chars), total};
}

}  // namespace

Corrected correct_text(std::string_view text, const std::vector<TermEntry>& entries) {
  std::vector<PreparedEntry> prepared;
  prepared.reserve(entries.size());
  for (const auto& e : entries) prepared.push_back(prepare(e));
  return correct_prepared(text, prepared);
}

void correct_segments(std::vector<meetings::TranscriptSegment>& segments, const std::vector<TermEntry>& entries) {
  std::vector<PreparedEntry> prepared;
  for (const auto& e : entries) {
    if (util::utf8_length(e.term) > 2) prepared.push_back(prepare(e));
  }
  if (prepared.empty()) return;
  std::unordered_map<std::string, std::optional<std::string>> words_seen;  // text -> its correction, if any
  size_t total = 0;
  for (auto& segment : segments) {
    auto corrected = correct_prepared(segment.text, prepared);
    if (corrected.replacements > 0) {
      segment.text = std::move(corrected.text);
      total += corrected.replacements;
    }
    if (!segment.words) continue;
    for (auto& word : *segment.words) {
      // Words repeat throughout a meeting; each distinct one is matched once.
      auto [it, fresh] = words_seen.try_emplace(word.text);
      if (fresh) {
        auto fixed = correct_prepared(word.text, prepared);
        if (fixed.replacements > 0) it->second = std::move(fixed.text);
      }
      if (it->second) word.text = *it->second;
    }
  }
  if (total > 0) {
    util::logger("quil::asr::dict_correction")->info("dict_correction: {} substitution(s) applied across all segments", total);
  }
}

}  // namespace quil::asr
