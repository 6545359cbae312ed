// Letter case of UTF-8 text beyond ASCII, for case-insensitive matching of
// names and titles written in any script.
#pragma once

#include <string>
#include <string_view>

namespace quil::util {

// s with every character that has a lower-case form replaced by it, by the
// full Unicode mapping ("ẞ" -> "ß", "İ" -> "i̇", a final "Σ" -> "ς"),
// independent of the process locale. Invalid bytes are first replaced by
// U+FFFD, as utf8_sanitize does. Thread-safe.
std::string unicode_lower(std::string_view s);

// True when needle occurs in haystack once both are lower-cased as above;
// an empty needle is found in everything. Pass needle already lower-cased
// (lower_needle) when one needle meets many texts.
bool contains_ignoring_case(std::string_view haystack, std::string_view lower_needle);

// True when s is made only of characters that have no other case and that
// lower-casing makes from no other character: ASCII other than letters, and
// U+3000-U+9FFF (CJK punctuation, kana, ideographs). Such a needle is
// found by contains_ignoring_case in a haystack only where its bytes occur
// in the haystack as they are, so a byte search may narrow a case-blind one.
bool is_caseless(std::string_view s);

// s in the form in which two texts that differ only in character width,
// letter case or white space are equal: compatibility-composed (NFKC, so
// full-width Latin and half-width kana meet their usual forms), case-folded
// and without any Unicode white space. Invalid bytes are first replaced by
// U+FFFD. Thread-safe.
std::string fold_for_matching(std::string_view s);

// s lower-cased as unicode_lower does, with only its letters (the
// Alphabetic characters), its digits and numerals (Nd, Nl, No) and its
// white space kept, the words joined by single blanks and no blank at the
// ends: "Title: The Movie!" -> "title the movie", "ソードアート・オンライン" ->
// "ソードアートオンライン". For comparing titles written with different
// punctuation. Thread-safe.
std::string comparable_words(std::string_view s);

}  // namespace quil::util
