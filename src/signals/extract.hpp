// Reading outside pages and feeds: the one pattern type every page reader
// of the signal sources uses, and the small text rules they share (markup
// clean-up, character cuts, the query encoders, entity decoding).
//
// Patterns are RE2 (linear time in the text, so a hostile or huge page
// costs at most a pass per pattern): leftmost-first matching, lazy
// quantifiers and inline flags such as (?s) and (?i). They are written as
// the page formats are documented, with one translation: \s and \d mean
// Unicode white space (the White_Space property) and Unicode decimal
// digits (\p{Nd}), inside and outside brackets, as in the engines those
// patterns were first written for; RE2 alone would read them as ASCII.
//
// Everything here is pure and safe from any thread; a Pattern is built once
// (a function-local static) and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quil::signals {

class Pattern {
 public:
  // One match: where it lies in the text and its groups. groups[0] is the
  // whole match and groups[i] group i, as views into the searched text (an
  // unmatched group is empty).
  struct Match {
    size_t begin = 0;
    size_t end = 0;
    std::vector<std::string_view> groups;
    std::string_view group(size_t i) const { return i < groups.size() ? groups[i] : std::string_view(); }
  };

  // A pattern of the program's own. One that does not compile (a
  // programming error the tests catch: compiled()) matches nothing.
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool compiled() const;

  // The leftmost match that starts at or after from ("^" still means the
  // start of the whole text).
  std::optional<Match> find(std::string_view text, size_t from = 0) const;
  // The matches left to right, without overlap, until visit answers false.
  // An empty match moves the search on by one character.
  void each(std::string_view text, const std::function<bool(const Match&)>& visit) const;
  // The first `most` matches of each().
  std::vector<Match> all(std::string_view text, size_t most = std::numeric_limits<size_t>::max()) const;
  // text with every match replaced by `with`, taken literally.
  std::string replace_all(std::string_view text, std::string_view with) const;

 private:
  std::unique_ptr<re2::RE2> re_;
  int groups_ = 0;
};

// The expression RE2 compiles for a pattern written with \s and \d in
// their Unicode sense (see the top of this file).
std::string unicode_classes(std::string_view expression);

// The text the markup shows (util/html_text.hpp: tags, comments and
// script or style contents each one space, a "<" in running text kept,
// character references decoded), then split at runs of Unicode white
// space and joined with single spaces (so trimmed).
std::string strip_tags(std::string_view html);
// The text split at runs of Unicode white space, joined with single spaces.
std::string collapse_white_space(std::string_view text);
// The first max_chars characters (code points), never half of one.
std::string cut_chars(std::string_view text, size_t max_chars);
// The text without leading and trailing Unicode white space.
std::string trimmed(std::string_view text);

// The query-value encoder of the catalogue, news, forum and shop sources:
// ASCII letters, digits and "-", ".", "_", "~" stay; a space becomes "+";
// every other byte of the UTF-8 text becomes "%" and two lower-case
// hexadecimal digits ("あ" -> "%e3%81%82").
std::string urlencode(std::string_view text);
// application/x-www-form-urlencoded, as the URL standard writes it: a
// space becomes "+"; ASCII letters, digits and "*", "-", ".", "_" stay;
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);
// "%" and two hexadecimal digits (either case) become that byte; anything
// else, a "+" or a "%" without two digits included, stays. The bytes are
// read as UTF-8, invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The entities of forum pages decoded, in this order: "&amp;", "&quot;",
// "&#39;", "&lt;", "&gt;", then decimal references "&#N;" (a number beyond
// 32 bits, a surrogate or one above U+10FFFF becomes U+FFFD). Other named
// entities and hexadecimal references stay as written. Because "&amp;"
// goes first, "&amp;lt;" ends as "<".
std::string html_unescape(std::string_view text);

// The decimal number written in ASCII digits; nullopt when it does not fit
// or holds anything else (digits of other scripts that \d lets through).
std::optional<int64_t> parse_i64(std::string_view digits);
std::optional<uint32_t> parse_u32(std::string_view digits);

}  // namespace quil::signals
