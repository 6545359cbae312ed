#include "util/text_case.hpp"

#include <glib.h>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::util {

namespace {

// True when s is well-formed UTF-8 made only of ASCII (without its letters
// unless asked for) and U+3000-U+9FFF (CJK punctuation, kana, ideographs),
// none of which has a lower-case form: then lower-casing the ASCII letters
// is the whole mapping.
bool ascii_or_caseless_cjk(std::string_view s, bool ascii_letters = true) {
  auto continuation = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!ascii_letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
      ++i;
    } else if (c >= 0xE3 && c <= 0xE9 && continuation(i + 1) && continuation(i + 2)) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  // Japanese text is the common case: no table look-up, no allocation by glib.
  if (ascii_or_caseless_cjk(s)) return ascii_lower(s);
  const std::string valid = is_valid_utf8(s) ? std::string(s) : utf8_sanitize(s);
  // g_utf8_strdown maps by the Unicode case tables (with the special and
  // context-dependent cases); only Turkic and Lithuanian locales change it,
  // and this program never selects a locale.
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

bool is_caseless(std::string_view s) { return ascii_or_caseless_cjk(s, /*ascii_letters=*/false); }

bool contains_ignoring_case(std::string_view haystack, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  return unicode_lower(haystack).find(lower_needle) != std::string::npos;
}

std::string fold_for_matching(std::string_view s) {
  const std::string valid = is_valid_utf8(s) ? std::string(s) : utf8_sanitize(s);
  gchar* composed = g_utf8_normalize(valid.data(), static_cast<gssize>(valid.size()), G_NORMALIZE_NFKC);
  if (composed == nullptr) return valid;  // only for invalid UTF-8, which valid is not
  gchar* folded = g_utf8_casefold(composed, -1);
  g_free(composed);
  std::string out;
  for (std::string_view run : split_white_space(folded)) out += run;
  g_free(folded);
  return out;
}

std::string comparable_words(std::string_view s) {
  const std::string lowered = unicode_lower(s);
  std::string kept;
  for (const char* p = lowered.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const GUnicodeType type = g_unichar_type(c);
    if (g_unichar_isalpha(c) || type == G_UNICODE_DECIMAL_NUMBER || type == G_UNICODE_LETTER_NUMBER ||
        type == G_UNICODE_OTHER_NUMBER) {
      kept.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    } else if (trim_white_space(std::string_view(p, static_cast<size_t>(g_utf8_next_char(p) - p))).empty()) {
      kept += ' ';
    }
  }
  std::string out;
  for (std::string_view word : split_white_space(kept)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace quil::util
