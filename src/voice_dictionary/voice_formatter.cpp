#include "voice_dictionary/voice_formatter.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "voice_dictionary/meeting_vocabulary.hpp"

namespace quil::voice_dictionary {
namespace {

// The word lists are applied in exactly this order: an earlier entry that
// is part of a later one ("ます" in "ますか") wins, and the closing bracket
// words must go before the opening ones they contain.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kFormatterBrackets = {{
    {"まるかっこ閉じ", "）"}, {"丸括弧閉じ", "）"}, {"かっこ閉じ", "」"}, {"かこ閉じ", "」"},
    {"カッコ閉じ", "」"},     {"括弧閉じ", "」"},   {"まるかっこ", "（"}, {"丸括弧", "（"},
    {"丸かっこ", "（"},       {"かっこ", "「"},     {"かこ", "「"},       {"カッコ", "「"},
    {"括弧", "「"},
}};

constexpr std::array<std::string_view, 21> kFormatterFillers = {
    "えーっとですね", "なんですけど", "と言いますか", "何て言うか", "っていう", "みたいな", "ですけど",
    "えーっと",       "ですね",       "的には",       "えーと",     "あのー",   "あのう",   "うーん",
    "えー",           "あの",         "まあ",         "なんか",     "こう",     "ほら",     "ちょっと"};

constexpr std::array<std::string_view, 6> kFormatterSelfCorrections = {"じゃなくて、", "じゃなくて", "ではなく、",
                                                                       "ではなく",     "いや、",     "違う、"};

constexpr std::array<std::string_view, 68> kFormatterEndings = {
    "していただけますか", "お願いします", "にちがいない", "かもしれない", "と考えています", "と思います",
    "と言えます",         "が必要です",   "が重要です",   "が課題です",   "みたいです",     "でしょうか",
    "べきです",           "はずです",     "そうです",     "ようです",     "ませんか",       "ましょう",
    "ことです",           "ものです",     "してください", "ください",     "でした",         "ました",
    "ません",             "ます",         "です",         "だった",       "だろう",         "でしょう",
    "である",             "ことだ",       "ものだ",       "わけだ",       "はずだ",         "のです",
    "んです",             "のだ",         "んだ",         "しまった",     "ている",         "ていた",
    "ておく",             "ていく",       "てくる",       "しまう",       "なりました",     "なります",
    "られる",             "される",       "できた",       "できる",       "なった",         "あった",
    "いった",             "わかった",     "わかる",       "すべき",       "らしい",         "っぽい",
    "ほしい",             "いけない",     "を確認",       "を報告",       "を提案",         "した",
    "ますか",             "ですか"};

// Endings that are also the plain form a verb or adjective takes before
// the noun it describes ("こうした対策", "持っている資料", "できる人"), and
// the nouns that go on into a compound ("を報告書", "を確認中"). Followed
// by more of the phrase they end nothing; only the text's end or a pause
// (white space) makes them a sentence end.
constexpr std::array<std::string_view, 30> kFormatterPhraseInnerEndings = {
    "にちがいない", "かもしれない", "だった",   "である",   "んだ",     "しまった", "ている",   "ていた",
    "ておく",       "ていく",       "てくる",   "しまう",   "られる",   "される",   "できた",   "できる",
    "なった",       "あった",       "いった",   "わかった", "わかる",   "すべき",   "らしい",   "っぽい",
    "ほしい",       "いけない",     "を確認",   "を報告",   "を提案",   "した"};

constexpr std::array<std::string_view, 23> kFormatterConjunctions = {
    "にもかかわらず", "に関して", "に対して", "において", "にとって", "について", "によって", "として",
    "一方で",         "要するに", "例えば",   "それから", "さらに",   "つまり",   "しかし",   "ただし",
    "また",           "けれども", "けれど",   "だけど",   "なので",   "けど",     "だが"};

constexpr std::array<std::string_view, 7> kFormatterParagraphMarkers = {"次に", "また", "それから", "あと",
                                                                        "最後に", "ちなみに", "ところで"};

constexpr std::string_view kFormatterPeriod = "。";
constexpr std::string_view kFormatterComma = "、";

// Where needle next occurs in text at or after from (npos when not).
// glibc's memmem: std::string::find tries every lead byte, and in Japanese
// text nearly every third byte is the same lead byte.
size_t formatter_find(std::string_view text, std::string_view needle, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

// Every non-overlapping occurrence of from, scanning from the left, in one
// pass. A text without any is left as it is, without a copy.
void formatter_replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t hit = formatter_find(text, from);
  if (hit == std::string_view::npos) return;
  std::string out;
  out.reserve(text.size() + (to.size() > from.size() ? 64 : 0));
  size_t at = 0;
  for (; hit != std::string_view::npos; hit = formatter_find(text, from, at)) {
    out.append(text, at, hit - at).append(to);
    at = hit + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

size_t formatter_count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = formatter_find(text, what); at != std::string_view::npos;
       at = formatter_find(text, what, at + what.size())) {
    ++n;
  }
  return n;
}

char32_t formatter_decode(std::string_view s, size_t i, size_t len);

// The character that starts at byte at (at < text.size()).
char32_t formatter_char_at(std::string_view text, size_t at) {
  return formatter_decode(text, at, util::utf8_char_size(text, at));
}

// The character that ends just before byte at (at > 0).
char32_t formatter_char_before(std::string_view text, size_t at) {
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return formatter_decode(text, start, at - start);
}

// What ends a spoken word: white space, and the marks of a sentence,
// a clause, a quotation or a parenthesis.
bool formatter_is_break(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\r': case U'\u3000':
    case U'、': case U'。': case U'，': case U'．': case U',': case U'.':
    case U'？': case U'！': case U'?': case U'!': case U'…': case U'・':
    case U'「': case U'」': case U'『': case U'』': case U'（': case U'）': case U'(': case U')':
      return true;
    default:
      return false;
  }
}

// Marks after which a sentence or clause needs no mark of its own.
bool formatter_is_closing_mark(char32_t c) {
  switch (c) {
    case U'、': case U'。': case U'，': case U'．': case U',': case U'.': case U'？': case U'！':
    case U'?': case U'!': case U'…': case U'」': case U'』': case U'）': case U')':
      return true;
    default:
      return false;
  }
}

// Hiragana (and the long-vowel mark) go on with the word before them: a
// particle, an inflection, the rest of a phrase ("です" in "ですね").
bool formatter_continues_word(char32_t c) { return (c >= U'\u3041' && c <= U'\u309F') || c == U'\u30FC'; }

// Removes every occurrence of filler that stands alone: nothing but the
// text's edge, white space or punctuation on either side (before it only,
// for a drawn-out hesitation). Inside a phrase the same letters are words
// the user said ("こうして", "いいですね").
void formatter_remove_standalone(std::string& text, std::string_view filler) {
  size_t hit = formatter_find(text, filler);
  if (hit == std::string_view::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (; hit != std::string_view::npos; hit = formatter_find(text, filler, hit)) {
    const size_t end = hit + filler.size();
    const bool open_left = hit == 0 || formatter_is_break(formatter_char_before(text, hit));
    // A drawn-out hesitation ("えーと", "あのー") is no word's beginning:
    // it goes also where the sentence follows without a pause mark.
    const bool drawn_out = filler.find("ー") != std::string_view::npos;
    const bool open_right =
        drawn_out || end == text.size() || formatter_is_break(formatter_char_at(text, end));
    if (open_left && open_right) {
      out.append(text, at, hit - at);
      at = end;
      hit = end;
    } else {
      hit += util::utf8_char_size(text, hit);
    }
  }
  out.append(text, at);
  text = std::move(out);
}

bool formatter_is_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\u3000';
}

// Adds mark after every entry that ends a word: not where the phrase goes
// on in hiragana ("です" of "ですね", "として" of "としては"), and not
// where a mark already follows ("ですか？" keeps its one mark). An entry
// of phrase_inner is marked only at the text's end or before white space.
// A text that already holds entry+mark somewhere is left as it is for that
// entry.
void formatter_mark_words(std::string& text, std::span<const std::string_view> words, std::string_view mark,
                          std::span<const std::string_view> phrase_inner = {}) {
  for (std::string_view word : words) {
    const bool inner = std::ranges::find(phrase_inner, word) != phrase_inner.end();
    std::string marked = std::string(word).append(mark);
    size_t hit = formatter_find(text, word);
    if (hit == std::string_view::npos) continue;
    if (formatter_find(text, marked) != std::string_view::npos) continue;
    std::string out;
    out.reserve(text.size() + 16);
    size_t at = 0;
    for (; hit != std::string_view::npos; hit = formatter_find(text, word, at)) {
      const size_t end = hit + word.size();
      out.append(text, at, end - at);
      if (end == text.size()) {
        out.append(mark);
      } else if (char32_t next = formatter_char_at(text, end);
                 inner ? formatter_is_space(next)
                       : !formatter_continues_word(next) && !formatter_is_closing_mark(next)) {
        out.append(mark);
      }
      at = end;
    }
    out.append(text, at);
    text = std::move(out);
  }
}

char32_t formatter_decode(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0) < 0x80 ? b(0) : U'\uFFFD';  // a stray byte
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string formatter_drop_leading_marks(std::string_view text) {
  for (;;) {
    if (text.starts_with(kFormatterPeriod)) text.remove_prefix(kFormatterPeriod.size());
    else if (text.starts_with(kFormatterComma)) text.remove_prefix(kFormatterComma.size());
    else return std::string(text);
  }
}

std::string formatter_collapse_spaces(std::string_view text) {
  constexpr std::string_view kWide = "\u3000";
  std::string out;
  out.reserve(text.size());
  bool previous_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = util::utf8_char_size(text, i);
    bool space = text[i] == ' ' || text.substr(i, len) == kWide;
    if (!(space && previous_space)) out.append(text.substr(i, len));
    previous_space = space;
    i += len;
  }
  return out;
}

void formatter_close_brackets(std::string& text, std::string_view open, std::string_view close) {
  size_t opened = formatter_count(text, open), closed = formatter_count(text, close);
  for (; closed < opened; ++closed) text.append(close);
}

}  // namespace

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = util::utf8_char_size(text, i);
    out.push_back(formatter_decode(text, i, len));
    i += len;
  }
  return out;
}

VoiceFormatter VoiceFormatter::load_dictionary(db::Connection& conn) {
  return VoiceFormatter(load_voice_dictionary(conn));
}

std::string VoiceFormatter::format(std::string_view input) const {
  std::string text(input);
  for (const auto& [spoken, bracket] : kFormatterBrackets) formatter_replace_all(text, spoken, bracket);
  for (std::string_view filler : kFormatterFillers) formatter_remove_standalone(text, filler);
  for (std::string_view phrase : kFormatterSelfCorrections) formatter_replace_all(text, phrase, "");

  // Longest reading first, so a reading inside a longer one cannot split it.
  std::vector<std::pair<std::string_view, std::string_view>> entries(dictionary_.begin(), dictionary_.end());
  std::ranges::stable_sort(entries, std::greater<>{}, [](const auto& e) { return e.first.size(); });
  for (const auto& [reading, term] : entries) formatter_replace_all(text, reading, term);

  formatter_mark_words(text, kFormatterEndings, kFormatterPeriod, kFormatterPhraseInnerEndings);
  formatter_mark_words(text, kFormatterConjunctions, kFormatterComma);
  formatter_replace_all(text, "。。", "。");
  formatter_replace_all(text, "、、", "、");
  formatter_replace_all(text, "、。", "。");
  formatter_replace_all(text, "。、", "。");
  text = formatter_drop_leading_marks(text);
  text = formatter_collapse_spaces(text);
  for (std::string_view marker : kFormatterParagraphMarkers) {
    formatter_replace_all(text, std::string(kFormatterPeriod).append(marker),
                          std::string(kFormatterPeriod).append("\n").append(marker));
  }
  formatter_close_brackets(text, "「", "」");
  formatter_close_brackets(text, "（", "）");
  return std::string(util::trim_white_space(text));
}

std::expected<std::string, CommandError> format_voice_text(std::string_view text, db::DbState& state) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock: " + conn.error().message()});
  return VoiceFormatter::load_dictionary(**conn).format(text);
}

}  // namespace quil::voice_dictionary
