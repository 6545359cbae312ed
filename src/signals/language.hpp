// The language of a post or comment, as the Reddit, archive and forum
// records carry it.
//
// detect_language trims Unicode white space at both ends; a text of 7
// characters (code points) or fewer has no language. Otherwise CLD2 names
// the language, without any confidence threshold, and its code is written
// as ISO 639-3 by a table of ours; six languages are then given by their
// short codes:
//   eng -> "en"   jpn -> "ja"   spa -> "es"   por -> "pt"   kor -> "ko"
//   cmn -> "zh" (simplified and traditional Chinese text alike)
// Every other language comes back as its three-letter code ("fra",
// "deu"). A text without letters (digits, punctuation) and one of CLD2's
// script-only guesses have no language; a few letters CLD2 cannot tell
// apart are English, CLD2's own default for them.
//
// Pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil::signals {

std::optional<std::string> detect_language(std::string_view text);

// The ISO 639-3 code of a CLD2 language code ("en" -> "eng", "zh-Hant" ->
// "cmn", "ceb" stays "ceb"); nullopt for codes that name no language
// ("un", "xx-Latn").
std::optional<std::string> iso639_3_of_cld2(std::string_view cld2_code);

}  // namespace quil::signals
