#include "signals/extract.hpp"

#include <re2/re2.h>

#include <charconv>

#include "util/html_text.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::signals {
namespace {

// The White_Space property as the inside of a bracket expression: the ASCII
// blanks and controls 9-13, U+0085, and the separators (U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::string_view kWhiteSpaceClass = R"(\t\n\x{0B}\f\r \x{85}\p{Z})";

std::string replace_literal(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == text.npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

const Pattern& decimal_reference_pattern() {
  static const Pattern pattern(R"re(&#(\d+);)re");
  return pattern;
}

template <class T>
std::optional<T> parse_ascii_number(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string unicode_classes(std::string_view e) {
  std::string out;
  out.reserve(e.size() + 32);
  bool in_class = false;
  for (size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '\\' && i + 1 < e.size()) {
      const char d = e[++i];
      if (d == 's') {
        if (in_class) {
          out += kWhiteSpaceClass;
        } else {
          out += '[';
          out += kWhiteSpaceClass;
          out += ']';
        }
      } else if (d == 'd') {
        out += R"(\p{Nd})";
      } else {
        out += c;
        out += d;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // "[^]" and "[]" open with a literal "]".
      if (i + 1 < e.size() && e[i + 1] == '^') out += e[++i];
      if (i + 1 < e.size() && e[i + 1] == ']') out += e[++i];
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

Pattern::Pattern(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  const std::string translated = unicode_classes(expression);
  re_ = std::make_unique<re2::RE2>(re2::StringPiece(translated.data(), translated.size()), options);
  if (re_->ok()) groups_ = re_->NumberOfCapturingGroups();
}

Pattern::~Pattern() = default;

bool Pattern::compiled() const { return re_ && re_->ok(); }

std::optional<Pattern::Match> Pattern::find(std::string_view text, size_t from) const {
  if (!compiled() || from > text.size()) return std::nullopt;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups_) + 1);
  const re2::StringPiece input(text.data(), text.size());
  if (!re_->Match(input, from, text.size(), RE2::UNANCHORED, pieces.data(), groups_ + 1)) return std::nullopt;
  Match match;
  match.begin = static_cast<size_t>(pieces[0].data() - text.data());
  match.end = match.begin + pieces[0].size();
  match.groups.reserve(pieces.size());
  for (const auto& piece : pieces) {
    match.groups.push_back(piece.data() == nullptr ? std::string_view() : std::string_view(piece.data(), piece.size()));
  }
  return match;
}

void Pattern::each(std::string_view text, const std::function<bool(const Match&)>& visit) const {
  size_t pos = 0;
  while (pos <= text.size()) {
    auto match = find(text, pos);
    if (!match || !visit(*match)) return;
    if (match->end > match->begin) {
      pos = match->end;
    } else if (match->end < text.size()) {
      pos = match->end + util::utf8_char_size(text, match->end);
    } else {
      return;
    }
  }
}

std::vector<Pattern::Match> Pattern::all(std::string_view text, size_t most) const {
  std::vector<Match> out;
  if (most == 0) return out;
  each(text, [&](const Match& m) {
    out.push_back(m);
    return out.size() < most;
  });
  return out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view with) const {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  each(text, [&](const Match& m) {
    out.append(text.substr(copied, m.begin - copied));
    out.append(with);
    copied = m.end;
    return true;
  });
  out.append(text.substr(copied));
  return out;
}

std::string strip_tags(std::string_view html) {
  return collapse_white_space(util::html_shown_text(html, util::CharacterReferences::kDecode));
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : util::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

std::string cut_chars(std::string_view text, size_t max_chars) { return util::utf8_truncate(text, max_chars); }

std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

std::string urlencode(std::string_view text) {
  return util::percent_encode(text, {.space_as_plus = true, .letters = util::HexCase::Lower});
}

std::string form_urlencode(std::string_view text) {
  static constexpr util::ByteSet kKept = util::kAsciiAlphanumeric | util::ByteSet("*-._");
  return util::percent_encode(text, {.keep = kKept, .space_as_plus = true});
}

std::string percent_decode(std::string_view text) { return util::utf8_sanitize(util::percent_decode(text)); }

std::string html_unescape(std::string_view text) {
  std::string s = replace_literal(text, "&amp;", "&");
  s = replace_literal(s, "&quot;", "\"");
  s = replace_literal(s, "&#39;", "'");
  s = replace_literal(s, "&lt;", "<");
  s = replace_literal(s, "&gt;", ">");
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  decimal_reference_pattern().each(s, [&](const Pattern::Match& m) {
    out.append(std::string_view(s).substr(copied, m.begin - copied));
    auto code = parse_u32(m.group(1));
    const bool scalar = code && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF);
    util::append_utf8(out, scalar ? static_cast<char32_t>(*code) : U'\uFFFD');
    copied = m.end;
    return true;
  });
  out.append(std::string_view(s).substr(copied));
  return out;
}

std::optional<int64_t> parse_i64(std::string_view digits) { return parse_ascii_number<int64_t>(digits); }

std::optional<uint32_t> parse_u32(std::string_view digits) { return parse_ascii_number<uint32_t>(digits); }

}  // namespace quil::signals
