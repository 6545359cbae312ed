#include "util/html_text.hpp"

#include <array>
#include <optional>
#include <utility>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace quil::util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr std::array<std::pair<std::string_view, char32_t>, 26> kNamedReferences = {{
    {"amp", U'&'},       {"lt", U'<'},         {"gt", U'>'},         {"quot", U'"'},      {"apos", U'\''},
    {"nbsp", 0x00A0},    {"copy", 0x00A9},     {"reg", 0x00AE},      {"trade", 0x2122},   {"hellip", 0x2026},
    {"mdash", 0x2014},   {"ndash", 0x2013},    {"lsquo", 0x2018},    {"rsquo", 0x2019},   {"ldquo", 0x201C},
    {"rdquo", 0x201D},   {"laquo", 0x00AB},    {"raquo", 0x00BB},    {"middot", 0x00B7},  {"bull", 0x2022},
    {"yen", 0x00A5},     {"times", 0x00D7},    {"deg", 0x00B0},      {"eacute", 0x00E9},  {"hearts", 0x2665},
    {"star", 0x2606},
}};

// Elements whose contents are never markup and never shown.
constexpr std::array<std::string_view, 7> kDroppedRawText = {"script", "style",    "xmp",     "iframe",
                                                             "noembed", "noframes", "noscript"};
// Elements whose contents are text, never markup.
constexpr std::array<std::string_view, 2> kTextOnly = {"textarea", "title"};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The reference at text[at] ("&..."): the character it names and how many
// bytes it takes, or nothing when it is not one.
std::optional<std::pair<char32_t, size_t>> reference_at(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const size_t digits = i;
    uint32_t value = 0;
    bool too_big = false;
    while (i < text.size() && (hex ? hex_digit_value(text[i]) >= 0 : ascii_digit(text[i]))) {
      const char c = text[i];
      const uint32_t d = ascii_digit(c) ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(ascii_lower(c) - 'a' + 10);
      if (value > 0x10FFFF) {
        too_big = true;
      } else {
        value = value * (hex ? 16u : 10u) + d;
      }
      ++i;
    }
    if (i == digits) return std::nullopt;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t cp = value;
    if (too_big || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) cp = kReplacement;
    return std::pair{cp, i - at};
  }
  size_t end = i;
  while (end < text.size() && end - i < 10 && (ascii_alpha(text[end]) || ascii_digit(text[end]))) ++end;
  if (end == i || end >= text.size() || text[end] != ';') return std::nullopt;
  const std::string_view name = text.substr(i, end - i);
  for (const auto& [known, cp] : kNamedReferences) {
    if (known == name) return std::pair{cp, end + 1 - at};
  }
  return std::nullopt;
}

void append_text(std::string& out, std::string_view text, CharacterReferences references) {
  if (references == CharacterReferences::kKeep) {
    out.append(text);
    return;
  }
  size_t copied = 0;
  for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    auto ref = reference_at(text, at);
    if (!ref) continue;
    out.append(text.substr(copied, at - copied));
    append_utf8(out, ref->first);
    copied = at + ref->second;
    at = copied - 1;
  }
  out.append(text.substr(copied));
}

// Reads one tag from html[at] ("<" then a letter, or "</" then a letter).
// Returns the position after its ">" (or npos when the input ends inside
// it) and its lower-case name.
std::pair<size_t, std::string> read_tag(std::string_view html, size_t at) {
  size_t i = at + 1;
  if (html[i] == '/') ++i;
  std::string name;
  while (i < html.size() && !tag_space(html[i]) && html[i] != '/' && html[i] != '>') name += ascii_lower(html[i++]);
  // Attributes: a quoted value may hold ">"; an unquoted one ends at space or ">".
  while (i < html.size()) {
    const char c = html[i];
    if (c == '>') return {i + 1, name};
    if (tag_space(c) || c == '/') {
      ++i;
      continue;
    }
    // A name (an "=" may begin it), then perhaps "=" and a value.
    ++i;
    while (i < html.size() && !tag_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    size_t j = i;
    while (j < html.size() && tag_space(html[j])) ++j;
    if (j >= html.size() || html[j] != '=') continue;
    i = j + 1;
    while (i < html.size() && tag_space(html[i])) ++i;
    if (i >= html.size()) break;
    if (html[i] == '"' || html[i] == '\'') {
      const size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      while (i < html.size() && !tag_space(html[i]) && html[i] != '>') ++i;
    }
  }
  return {std::string_view::npos, name};
}

// Where the end tag of a raw-text element begins ("</name" then space, "/"
// or ">", any case), or npos.
size_t raw_text_end(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    size_t k = 0;
    while (k < name.size() && at + 2 + k < html.size() && ascii_lower(html[at + 2 + k]) == name[k]) ++k;
    if (k < name.size()) continue;
    const size_t after = at + 2 + k;
    if (after >= html.size() || tag_space(html[after]) || html[after] == '/' || html[after] == '>') return at;
  }
  return std::string_view::npos;
}

// Where a comment that starts at html[at] ("<!--") ends.
size_t comment_end(std::string_view html, size_t at) {
  const size_t body = at + 4;
  // "<!-->" and "<!--->" are whole, empty comments.
  if (html.substr(body, 1) == ">") return body + 1;
  if (html.substr(body, 2) == "->") return body + 2;
  for (size_t i = body; i < html.size(); ++i) {
    if (html[i] != '-' || html.substr(i, 2) != "--") continue;
    if (html.substr(i + 2, 1) == ">") return i + 3;
    if (html.substr(i + 2, 2) == "!>") return i + 4;
  }
  return html.size();
}

size_t until_gt(std::string_view html, size_t from) {
  const size_t gt = html.find('>', from);
  return gt == std::string_view::npos ? html.size() : gt + 1;
}

}  // namespace

std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_text(out, text, CharacterReferences::kDecode);
  return out;
}

std::string html_shown_text(std::string_view html, CharacterReferences references, std::string_view between) {
  std::string out;
  out.reserve(html.size());
  size_t text_from = 0;
  size_t i = 0;
  auto flush = [&](size_t until) {
    append_text(out, html.substr(text_from, until - text_from), references);
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    const char next = i + 1 < html.size() ? html[i + 1] : '\0';
    const bool end_tag = next == '/' && i + 2 < html.size() && ascii_alpha(html[i + 2]);
    if (ascii_alpha(next) || end_tag) {
      flush(i);
      auto [after, name] = read_tag(html, i);
      if (after == std::string_view::npos) return out;  // cut off inside a tag: nothing more is shown
      out += between;
      i = after;
      if (!end_tag && (one_of(kDroppedRawText, name) || one_of(kTextOnly, name))) {
        const size_t close = raw_text_end(html, i, name);
        const size_t stop = close == std::string_view::npos ? html.size() : close;
        if (one_of(kTextOnly, name)) append_text(out, html.substr(i, stop - i), references);
        i = stop;
      }
      text_from = i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      flush(i);
      out += between;
      i = text_from = comment_end(html, i);
      continue;
    }
    if (next == '!' || next == '?' || next == '/') {
      // A doctype, a processing instruction or a bogus end tag: up to ">".
      // A bare "</>" is dropped without a trace.
      flush(i);
      if (html.substr(i, 3) != "</>") out += between;
      i = text_from = until_gt(html, i + 2);
      continue;
    }
    ++i;  // a "<" that starts no markup is text
  }
  flush(html.size());
  return out;
}

}  // namespace quil::util
