#include "util/json_reader.hpp"

#include "util/hex.hpp"
#include "util/utf8.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quil::util {
namespace {

// Arrays and objects nest at most this deep; the next container inside is
// refused ("recursion limit exceeded"), which keeps the recursive readers'
// stack use bounded whatever the input.
constexpr size_t kMaxDepth = 127;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }



// The end of the run of string bytes from i on that stand for themselves:
// up to the first '"', '\\' or control character, or the end. Sixteen
// bytes at a time where SSE2 is there (always on x86-64), else whole words.
size_t plain_string_bytes_end(std::string_view text, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1F);
  while (text.size() - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, control_top), control_top));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t w) { return ((w - ones) & ~w & highs) != 0; };
  while (text.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
    if (below_space || has_zero_byte(w ^ (ones * '"')) || has_zero_byte(w ^ (ones * '\\'))) break;
    i += 8;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// The byte each one-letter escape stands for (0: not one of them).
constexpr std::array<char, 256> kJsonShortEscapes = [] {
  std::array<char, 256> bytes{};
  bytes['"'] = '"';
  bytes['\\'] = '\\';
  bytes['/'] = '/';
  bytes['b'] = '\b';
  bytes['f'] = '\f';
  bytes['n'] = '\n';
  bytes['r'] = '\r';
  bytes['t'] = '\t';
  return bytes;
}();

std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// ---- positions and errors ----

JsonReadError JsonReader::error_at(size_t index, std::string_view message) const {
  index = std::min(index, text_.size());
  size_t line_start = 0;
  size_t line = 1;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {fmt::format("{} at line {} column {}", message, line, index - line_start)};
}

JsonReadError JsonReader::peek_error(std::string_view message) const {
  return error_at(std::min(text_.size(), pos_ + 1), message);
}

JsonReadError JsonReader::error_here(std::string_view message) {
  skip_space();
  return here(message);
}

void JsonReader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

JsonRead<char> JsonReader::peek_char() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  return text_[pos_];
}

JsonRead<JsonReader::Kind> JsonReader::peek() {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  switch (*c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default:
      if (*c == '-' || is_digit(*c)) return Kind::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

JsonRead<void> JsonReader::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(here("expected ident"));
  }
  return {};
}

// ---- strings ----

JsonRead<uint32_t> JsonReader::parse_hex4() {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return std::unexpected(here("EOF while parsing a string"));
  }
  uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_digit_value(text_[pos_++]);
    if (digit < 0) return std::unexpected(here("invalid escape"));
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

JsonRead<void> JsonReader::append_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a string"));
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(here("invalid escape"));
  }
  auto unit = parse_hex4();
  if (!unit) return std::unexpected(unit.error());
  uint32_t cp = *unit;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(here("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return std::unexpected(here("lone leading surrogate in hex escape"));
    pos_ += 2;
    auto low = parse_hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// After the opening quote; consumes the closing one.
JsonRead<std::string> JsonReader::parse_string_body() {
  std::string out;
  for (;;) {
    const size_t run_end = plain_string_bytes_end(text_, pos_);
    out.append(text_.data() + pos_, run_end - pos_);
    pos_ = run_end;
    if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a string"));
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c == '\\') {
      // Escapes come in runs in text that is itself JSON: the short ones
      // are decoded here, \u escapes and errors by append_escape.
      if (pos_ < text_.size()) {
        if (const char byte = kJsonShortEscapes[static_cast<unsigned char>(text_[pos_])]; byte != 0) {
          out += byte;
          ++pos_;
          continue;
        }
      }
      if (auto escaped = append_escape(out); !escaped) return std::unexpected(escaped.error());
    } else {
      return std::unexpected(here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

// ---- numbers ----

JsonRead<void> JsonReader::scan_digits_part(bool& is_float) {
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_++])) return std::unexpected(here("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

JsonRead<JsonReader::Number> JsonReader::parse_number() {
  size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
    if (pos_ < text_.size()) ++pos_;
    return std::unexpected(here("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool is_float = false;
  if (auto rest = scan_digits_part(is_float); !rest) return std::unexpected(rest.error());
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number n;
  if (!is_float && !negative && std::from_chars(first, last, n.u).ec == std::errc()) return n;
  if (!is_float && negative && std::from_chars(first, last, n.i).ec == std::errc()) {
    n.type = Number::Type::Signed;
    return n;
  }
  n.type = Number::Type::Float;
  auto parsed = std::from_chars(first, last, n.f);
  if (parsed.ec != std::errc() || !std::isfinite(n.f)) return std::unexpected(here("number out of range"));
  return n;
}

// ---- typed reads ----

JsonReadError JsonReader::invalid_type(std::string_view expecting) {
  auto c = peek_char();
  if (!c) return c.error();
  std::string found;
  if (*c == 'n' || *c == 't' || *c == 'f') {
    std::string_view word = *c == 'n' ? "null" : (*c == 't' ? "true" : "false");
    ++pos_;
    if (auto ident = expect_ident(word.substr(1)); !ident) return ident.error();
    found = *c == 'n' ? "null" : fmt::format("boolean `{}`", word);
  } else if (*c == '-' || is_digit(*c)) {
    auto n = parse_number();
    if (!n) return n.error();
    if (n->type == Number::Type::Unsigned) found = fmt::format("integer `{}`", n->u);
    if (n->type == Number::Type::Signed) found = fmt::format("integer `{}`", n->i);
    if (n->type == Number::Type::Float) found = fmt::format("floating point `{}`", float_text(n->f));
  } else if (*c == '"') {
    ++pos_;
    auto s = parse_string_body();
    if (!s) return s.error();
    found = "string " + quote_for_display(*s);
  } else if (*c == '[' || *c == '{') {
    found = *c == '[' ? "sequence" : "map";
  } else {
    return peek_error("expected value");
  }
  return here(fmt::format("invalid type: {}, expected {}", found, expecting));
}

JsonRead<std::string> JsonReader::read_string(std::string_view expecting) {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  if (*c != '"') return std::unexpected(invalid_type(expecting));
  ++pos_;
  return parse_string_body();
}

JsonRead<bool> JsonReader::take_null() {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  if (*c != 'n') return false;
  ++pos_;
  if (auto ident = expect_ident("ull"); !ident) return std::unexpected(ident.error());
  return true;
}

JsonRead<std::optional<std::string>> JsonReader::read_optional_string(std::string_view expecting) {
  auto null = take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  return read_string(expecting);
}

JsonRead<bool> JsonReader::read_bool(std::string_view expecting) {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  if (*c != 't' && *c != 'f') return std::unexpected(invalid_type(expecting));
  ++pos_;
  if (auto ident = expect_ident(*c == 't' ? "rue" : "alse"); !ident) return std::unexpected(ident.error());
  return *c == 't';
}

JsonRead<std::optional<bool>> JsonReader::read_optional_bool(std::string_view expecting) {
  auto null = take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<bool>();
  auto value = read_bool(expecting);
  if (!value) return std::unexpected(value.error());
  return std::optional<bool>(*value);
}

// ---- containers ----

JsonRead<void> JsonReader::enter() {
  if (first_.size() >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

JsonRead<void> JsonReader::begin_object(std::string_view expecting) {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  if (*c != '{') return std::unexpected(invalid_type(expecting));
  return enter();
}

JsonRead<std::optional<std::string>> JsonReader::next_key() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') return std::optional<std::string>();
  if (first_.back()) {
    first_.back() = false;
  } else if (c == ',') {
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

JsonRead<void> JsonReader::colon() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return {};
}

JsonRead<void> JsonReader::end_object() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c != '}') return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  first_.pop_back();
  return {};
}

JsonRead<void> JsonReader::begin_array(std::string_view expecting) {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  if (*c != '[') return std::unexpected(invalid_type(expecting));
  return enter();
}

JsonRead<bool> JsonReader::next_element() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

JsonRead<void> JsonReader::end_array() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_space();
    bool comma_then_end = pos_ < text_.size() && text_[pos_] == ']';
    return std::unexpected(peek_error(comma_then_end ? "trailing comma" : "trailing characters"));
  }
  if (c != ']') return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  first_.pop_back();
  return {};
}

JsonRead<void> JsonReader::finish() {
  skip_space();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// ---- whole values ----

JsonRead<std::string_view> JsonReader::skip_value() {
  auto c = peek_char();
  if (!c) return std::unexpected(c.error());
  size_t start = pos_;
  if (*c == '[' || *c == '{') {
    auto value = read_container_value(*c);
    if (!value) return std::unexpected(value.error());
  } else {
    auto value = read_value();
    if (!value) return std::unexpected(value.error());
  }
  return text_.substr(start, pos_ - start);
}

JsonRead<nlohmann::json> JsonReader::read_container_value(char open) {
  bool is_object = open == '{';
  auto opened = is_object ? begin_object() : begin_array();
  if (!opened) return std::unexpected(opened.error());
  nlohmann::json out = is_object ? nlohmann::json::object() : nlohmann::json::array();
  for (;;) {
    std::optional<std::string> key;
    if (is_object) {
      auto next = next_key();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      key = std::move(*next);
      if (auto sep = colon(); !sep) return std::unexpected(sep.error());
    } else {
      auto more = next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    auto value = read_value();
    if (!value) return std::unexpected(value.error());
    if (key) {
      out[*key] = std::move(*value);
    } else {
      out.push_back(std::move(*value));
    }
  }
  auto closed = is_object ? end_object() : end_array();
  if (!closed) return std::unexpected(closed.error());
  return out;
}

JsonRead<nlohmann::json> JsonReader::read_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Object: return read_container_value('{');
    case Kind::Array: return read_container_value('[');
    case Kind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    case Kind::True:
    case Kind::False: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return nlohmann::json(*b);
    }
    case Kind::Null: {
      auto null = take_null();
      if (!null) return std::unexpected(null.error());
      return nlohmann::json(nullptr);
    }
    case Kind::Number: break;
  }
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->type == Number::Type::Unsigned) return nlohmann::json(n->u);
  if (n->type == Number::Type::Signed) return nlohmann::json(n->i);
  return nlohmann::json(n->f);
}

JsonRead<int64_t> read_integer_within(JsonReader& in, std::string_view type, int64_t min, int64_t max) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type(type));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (value->is_number_float()) {
    return std::unexpected(
        in.error_here(fmt::format("invalid type: floating point `{}`, expected {}", value->dump(), type)));
  }
  const bool fits = value->is_number_unsigned()
                        ? max >= 0 && value->get<uint64_t>() <= static_cast<uint64_t>(max)
                        : value->get<int64_t>() >= min && value->get<int64_t>() <= max;
  if (!fits) return std::unexpected(in.error_here(fmt::format("invalid value: integer `{}`, expected {}", value->dump(), type)));
  return value->get<int64_t>();
}

}  // namespace quil::util
