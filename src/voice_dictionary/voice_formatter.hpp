// The local formatter of dictations: a raw Japanese recognition result
// becomes readable text without any network access. Spoken bracket words
// become brackets, fillers and self-correction connectives go, the user's
// dictionary writes readings as terms, sentence endings get "。" and
// clause words "、", doubled punctuation folds, space runs collapse, a
// discourse marker after "。" opens a new line and open brackets are closed
// at the end. Each rule is one pass over the previous pass's result, in a
// fixed order that decides the outcome; see format() for the rules.
//
// Pure: format() touches nothing but its arguments and runs on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/db.hpp"

namespace quil::voice_dictionary {

class VoiceFormatter {
 public:
  VoiceFormatter() = default;
  explicit VoiceFormatter(std::unordered_map<std::string, std::string> dictionary)
      : dictionary_(std::move(dictionary)) {}

  // The dictionary of table `dictionary` (reading -> term, rows without a
  // reading ignored, the row read last wins; unreadable rows skipped, an
  // unreadable table gives an empty map). The caller holds the store lock.
  static VoiceFormatter load_dictionary(db::Connection& conn);

  // The formatted text; never fails, "" gives "". Steps in order: bracket
  // words (closing forms first), fillers where they stand alone (the
  // text's edge, white space or punctuation on both sides; before it only
  // for a filler with "ー"), self-
  // corrections, dictionary readings (longest reading first), sentence
  // endings (+"。") and clause words (+"、") where the word ends (not
  // followed by hiragana or "ー"; for an ending that may also describe the
  // noun after it, such as "した" or "ている", only at the text's end or
  // before white space) and no mark follows yet, unless the text already
  // holds that ending with its mark,
  // folding of "。。" "、、" "、。" "。、", leading "、" / "。" dropped, runs of
  // U+0020 / U+3000 kept to their first character, a line feed between "。"
  // and a paragraph marker, missing "」" and "）" appended, white space
  // trimmed.
  std::string format(std::string_view text) const;

  const std::unordered_map<std::string, std::string>& dictionary() const { return dictionary_; }

 private:
  std::unordered_map<std::string, std::string> dictionary_;
};

// The Unicode scalar values of a UTF-8 text (invalid bytes as U+FFFD).
std::u32string to_code_points(std::string_view text);

// Command body of format_voice_text: loads a formatter and formats, under
// one lock of the shared connection. Error: "DB lock: poisoned lock: ...".
std::expected<std::string, CommandError> format_voice_text(std::string_view text, db::DbState& state);

}  // namespace quil::voice_dictionary
