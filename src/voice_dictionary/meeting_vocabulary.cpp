#include "voice_dictionary/meeting_vocabulary.hpp"

#include <fmt/format.h>

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "db/protected_text.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"

namespace quil::voice_dictionary {
namespace {

constexpr std::array<std::string_view, 32> kVocabularyStopWords = {
    "The",   "This",  "That",   "What",  "When",  "Where", "How",   "Yes",   "Not",   "And",    "But",
    "For",   "Are",   "Was",    "Were",  "Has",   "Have",  "Had",   "Will",  "Would", "Could",  "Should",
    "Can",   "May",   "Might",  "From",  "With",  "Into",  "About", "After", "Before", "Between"};

constexpr size_t kVocabularyMinEnglish = 3;
constexpr size_t kVocabularyMinKatakana = 4;

bool vocabulary_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A word character of Unicode word boundaries: a letter of any script, a
// mark, a decimal digit or connector punctuation.
bool vocabulary_word_char(std::string_view ch) {
  static const RE2 word(R"([\p{L}\p{M}\p{Nd}\p{Pc}])");
  return RE2::FullMatch(re2::StringPiece(ch.data(), ch.size()), word);
}

bool vocabulary_word_char_at(std::string_view text, size_t i) {
  if (i >= text.size()) return false;
  return vocabulary_word_char(text.substr(i, util::utf8_char_size(text, i)));
}

// U+30A1..U+30F6 or U+30FC, as UTF-8 (E3 82 A1..E3 83 B6, E3 83 BC).
bool vocabulary_katakana_at(std::string_view text, size_t i) {
  if (i + 3 > text.size() || static_cast<unsigned char>(text[i]) != 0xE3) return false;
  auto b1 = static_cast<unsigned char>(text[i + 1]);
  auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b1 == 0x82) return b2 >= 0xA1 && b2 <= 0xBF;
  if (b1 == 0x83) return (b2 >= 0x80 && b2 <= 0xB6) || b2 == 0xBC;
  return false;
}

// Capitalised English words: maximal ASCII-letter runs between word boundaries.
std::vector<std::string_view> vocabulary_english_words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t previous = std::string_view::npos;  // start of the character before i
  size_t i = 0;
  while (i < text.size()) {
    if (!vocabulary_ascii_letter(text[i])) {
      previous = i;
      i += util::utf8_char_size(text, i);
      continue;
    }
    size_t end = i;
    while (end < text.size() && vocabulary_ascii_letter(text[end])) ++end;
    bool word_before = previous != std::string_view::npos && vocabulary_word_char(text.substr(previous, i - previous));
    if (text[i] >= 'A' && text[i] <= 'Z' && end - i >= kVocabularyMinEnglish && !word_before && !vocabulary_word_char_at(text, end)) {
      out.push_back(text.substr(i, end - i));
    }
    previous = end - 1;
    i = end;
  }
  return out;
}

std::vector<std::string_view> vocabulary_katakana_words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!vocabulary_katakana_at(text, i)) {
      i += util::utf8_char_size(text, i);
      continue;
    }
    size_t end = i, chars = 0;
    while (vocabulary_katakana_at(text, end)) {
      end += 3;
      ++chars;
    }
    if (chars >= kVocabularyMinKatakana) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> load_voice_dictionary(db::Connection& conn) {
  std::unordered_map<std::string, std::string> map;
  // Reading and term may be encrypted: both are opened per row, and a row
  // that cannot be opened is left out.
  const db::ProtectedFields words(conn, {db::ProtectedColumn::DictionaryReading, db::ProtectedColumn::DictionaryTerm});
  auto stmt = conn.prepare(
      fmt::format("SELECT {} FROM dictionary WHERE reading IS NOT NULL AND reading != ''", words.selected()));
  if (!stmt) return map;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(2) != SQLITE_TEXT) continue;
    auto opened = words.open(*stmt, 0);
    if (!opened || !(*opened)[0] || (*opened)[0]->empty() || !(*opened)[1]) continue;
    map[std::move(*(*opened)[0])] = std::move(*(*opened)[1]);
  }
  return map;
}

std::vector<std::pair<std::string, std::string>> harvest_meeting_vocabulary(
    std::string_view transcript, const std::unordered_map<std::string, std::string>& known) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> seen;
  for (std::string_view word : vocabulary_english_words(transcript)) {
    if (std::ranges::find(kVocabularyStopWords, word) != kVocabularyStopWords.end()) continue;
    std::string reading = util::unicode_lower(word);
    if (known.contains(reading)) continue;
    if (seen.insert(reading).second) out.emplace_back(std::move(reading), std::string(word));
  }
  for (std::string_view word : vocabulary_katakana_words(transcript)) {
    std::string reading(word);
    if (known.contains(reading)) continue;
    if (seen.insert(reading).second) out.emplace_back(reading, reading);
  }
  return out;
}

void extract_meeting_vocabulary(db::Connection& conn, std::string_view meeting_id, std::string_view transcript) {
  auto candidates = harvest_meeting_vocabulary(transcript, load_voice_dictionary(conn));
  const db::ProtectedFields words(conn, {db::ProtectedColumn::DictionaryReading, db::ProtectedColumn::DictionaryTerm});
  for (const auto& [reading, term] : candidates) {
    if (auto stmt = conn.prepare(fmt::format("INSERT OR IGNORE INTO dictionary (source, {}) VALUES ('meeting', {})",
                                             words.columns(), words.placeholders(1)))) {
      if (words.bind(*stmt, 1, {std::string_view(reading), std::string_view(term)})) (void)stmt->run();
    }
  }
  if (!candidates.empty()) {
    util::logger("quil::voice_dictionary")
        ->info("Level 2: extracted {} terms from meeting {}", candidates.size(), meeting_id);
  }
}

}  // namespace quil::voice_dictionary
