// The text an HTML page or fragment shows, read the way a browser's
// tokenizer reads markup: a "<" or ">" in running text stays text, a ">"
// inside a quoted attribute value does not end its tag, comments and the
// contents of script, style and the other raw-text elements are dropped,
// and a tag cut off by the end of the input shows nothing.
//
// Pure and safe from any thread; linear in the input.
#pragma once

#include <string>
#include <string_view>

namespace quil::util {

enum class CharacterReferences {
  kKeep,    // "&amp;" stays "&amp;" (text compared with what was read before)
  kDecode,  // "&amp;", "&#39;", "&#x3042;" and the common named ones decoded
};

// The shown text with each tag, comment or dropped element replaced by
// `between` (one space unless a caller joins words across tags). White
// space is left as it came; callers collapse it.
std::string html_shown_text(std::string_view html, CharacterReferences references, std::string_view between = " ");

// Character references decoded in a text that holds no markup: numeric
// ones ("&#39;", "&#x27;", the ";" optional) and the named ones pages and
// feeds use ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;", dashes,
// quotes, "&hellip;", ...), each read once ("&amp;lt;" is "&lt;"). A number
// that names no character becomes U+FFFD; an unknown name stays as written.
std::string decode_character_references(std::string_view text);

}  // namespace quil::util
