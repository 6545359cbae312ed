#include "util/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/hex.hpp"

namespace quil::util {
namespace {

// ---- strings ----

void append_json_escape(std::string& out, unsigned char c) {
  char escape[6] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c)};
  switch (c) {
    case '"': escape[1] = '"'; break;
    case '\\': escape[1] = '\\'; break;
    case '\b': escape[1] = 'b'; break;
    case '\f': escape[1] = 'f'; break;
    case '\n': escape[1] = 'n'; break;
    case '\r': escape[1] = 'r'; break;
    case '\t': escape[1] = 't'; break;
    default: out.append(escape, sizeof escape); return;
  }
  out.append(escape, 2);
}

void append_json_run(std::string& out, const unsigned char* from, const unsigned char* to) {
  out.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
}

// The portable path, eight ASCII bytes at a time.

constexpr uint64_t kJsonOnes = 0x0101010101010101ull;
constexpr uint64_t kJsonHighs = 0x8080808080808080ull;

// A high bit in each byte of w that is zero (may also mark a byte above a
// zero one; callers then look byte by byte).
uint64_t json_zero_bytes(uint64_t w) { return (w - kJsonOnes) & ~w & kJsonHighs; }

// True when none of the 8 bytes at p needs a look of its own: all ASCII,
// none a control character, '"' or '\\'.
bool json_plain_ascii8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if (w & kJsonHighs) return false;
  return (json_zero_bytes(w ^ (kJsonOnes * '"')) | json_zero_bytes(w ^ (kJsonOnes * '\\')) |
          ((w - kJsonOnes * 0x20) & kJsonHighs)) == 0;
}

bool json_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence starting at p (lead byte >= 0x80),
// or 0 when it is not one.
size_t json_sequence_at(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t left = static_cast<size_t>(end - p);
  if (c >= 0xE1 && c <= 0xEC && left >= 3 && json_continuation(p[1]) && json_continuation(p[2])) return 3;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && json_continuation(p[1]) ? 2 : 0;
  if (c == 0xE0) return left >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF && json_continuation(p[2]) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return left >= 3 && json_continuation(p[1]) && json_continuation(p[2]) ? 3 : 0;
  }
  if (c == 0xED) return left >= 3 && p[1] >= 0x80 && p[1] <= 0x9F && json_continuation(p[2]) ? 3 : 0;
  if (c >= 0xF0 && c <= 0xF4 && left >= 4) {
    bool second = c == 0xF0   ? p[1] >= 0x90 && p[1] <= 0xBF
                  : c == 0xF4 ? p[1] >= 0x80 && p[1] <= 0x8F
                              : json_continuation(p[1]);
    return second && json_continuation(p[2]) && json_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// Escapes [p, end) onto out; false (out then holds part of it) when the
// bytes are not valid UTF-8.
bool escape_json_portable(std::string& out, const unsigned char* p, const unsigned char* end) {
  const unsigned char* run = p;
  while (p < end) {
    while (end - p >= 8 && json_plain_ascii8(p)) p += 8;
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t n = json_sequence_at(p, end);
      if (n == 0) return false;
      p += n;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      append_json_run(out, run, p);
      append_json_escape(out, c);
      run = ++p;
    } else {
      ++p;
    }
  }
  append_json_run(out, run, end);
  return true;
}

#if defined(__x86_64__)
// The vector code is written once, over the operations of a vector width
// (JsonAvx2: 32 bytes, JsonAvx512: 64), and compiled for each width inside
// a function built for its processors, which inlines all of it (flatten).
// Vectors pass between the inlined pieces only, so the ABI note GCC gives
// for vector values outside such functions does not apply.
// (GCC gives that note at the end of the translation unit, so it is
// silenced from here on rather than for this section alone.)
#pragma GCC diagnostic ignored "-Wpsabi"
#define QUIL_JSON_AVX2 __attribute__((target("avx2")))
#define QUIL_JSON_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw")))

// A 16-byte lookup table four times over, for loading whole vectors of it.
template <const uint8_t (&Table)[16]>
constexpr std::array<uint8_t, 64> kJsonTableRepeated = [] {
  std::array<uint8_t, 64> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = Table[i % 16];
  return bytes;
}();

struct JsonAvx2 {
  using Vector = __m256i;
  using Mask = uint32_t;
  static constexpr size_t kWidth = 32;
  QUIL_JSON_AVX2 static Vector load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  QUIL_JSON_AVX2 static void store(void* p, Vector x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }
  QUIL_JSON_AVX2 static Vector splat(uint8_t c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  template <const uint8_t (&Table)[16]>
  QUIL_JSON_AVX2 static Vector table() {
    return load(kJsonTableRepeated<Table>.data());
  }
  QUIL_JSON_AVX2 static Vector look_up(Vector t, Vector index) { return _mm256_shuffle_epi8(t, index); }
  QUIL_JSON_AVX2 static Vector high_nibbles(Vector x) { return _mm256_and_si256(_mm256_srli_epi16(x, 4), splat(0x0F)); }
  QUIL_JSON_AVX2 static Vector both(Vector a, Vector b) { return _mm256_and_si256(a, b); }
  QUIL_JSON_AVX2 static Vector either(Vector a, Vector b) { return _mm256_or_si256(a, b); }
  QUIL_JSON_AVX2 static Vector differ(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  QUIL_JSON_AVX2 static Vector minus_saturated(Vector a, Vector b) { return _mm256_subs_epu8(a, b); }
  // The bytes N before those of input, the first ones from prev.
  template <int N>
  QUIL_JSON_AVX2 static Vector before(Vector input, Vector prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
  }
  // A bit per byte equal to the one of b at its place / at most limit.
  QUIL_JSON_AVX2 static Mask equal(Vector a, Vector b) {
    return static_cast<Mask>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
  }
  QUIL_JSON_AVX2 static Mask at_most(Vector x, uint8_t limit) { return equal(_mm256_max_epu8(x, splat(limit)), splat(limit)); }
  QUIL_JSON_AVX2 static bool all_zero(Vector x) { return _mm256_testz_si256(x, x) != 0; }
};

struct JsonAvx512 {
  using Vector = __m512i;
  using Mask = uint64_t;
  static constexpr size_t kWidth = 64;
  QUIL_JSON_AVX512 static Vector load(const void* p) { return _mm512_loadu_si512(p); }
  QUIL_JSON_AVX512 static void store(void* p, Vector x) { _mm512_storeu_si512(p, x); }
  QUIL_JSON_AVX512 static Vector splat(uint8_t c) { return _mm512_set1_epi8(static_cast<char>(c)); }
  template <const uint8_t (&Table)[16]>
  QUIL_JSON_AVX512 static Vector table() {
    return load(kJsonTableRepeated<Table>.data());
  }
  QUIL_JSON_AVX512 static Vector look_up(Vector t, Vector index) { return _mm512_shuffle_epi8(t, index); }
  QUIL_JSON_AVX512 static Vector high_nibbles(Vector x) { return _mm512_and_si512(_mm512_srli_epi16(x, 4), splat(0x0F)); }
  QUIL_JSON_AVX512 static Vector both(Vector a, Vector b) { return _mm512_and_si512(a, b); }
  QUIL_JSON_AVX512 static Vector either(Vector a, Vector b) { return _mm512_or_si512(a, b); }
  QUIL_JSON_AVX512 static Vector differ(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
  QUIL_JSON_AVX512 static Vector minus_saturated(Vector a, Vector b) { return _mm512_subs_epu8(a, b); }
  template <int N>
  QUIL_JSON_AVX512 static Vector before(Vector input, Vector prev) {
    // Each 16-byte lane of input beside the lane before it (prev's last first).
    const __m512i lanes_before = _mm512_permutex2var_epi64(prev, _mm512_set_epi64(13, 12, 11, 10, 9, 8, 7, 6), input);
    return _mm512_alignr_epi8(input, lanes_before, 16 - N);
  }
  QUIL_JSON_AVX512 static Mask equal(Vector a, Vector b) { return _mm512_cmpeq_epi8_mask(a, b); }
  QUIL_JSON_AVX512 static Mask at_most(Vector x, uint8_t limit) { return _mm512_cmple_epu8_mask(x, splat(limit)); }
  QUIL_JSON_AVX512 static bool all_zero(Vector x) { return _mm512_test_epi8_mask(x, x) == 0; }
};

// UTF-8 checked by looking each byte up with the one before it (by their
// high and low nibbles) and requiring continuations after 3- and 4-byte
// leads: the table method of Keiser and Lemire ("Validating UTF-8 in less
// than one instruction per byte", 2021). Each table entry holds the error
// kinds a byte pair can show, so an AND of the three lookups is non-zero
// exactly where a pair is wrong.
constexpr uint8_t kUtf8TooShort = 1 << 0;   // lead or ASCII, then lead or ASCII where a continuation belongs
constexpr uint8_t kUtf8TooLong = 1 << 1;    // ASCII, then a continuation
constexpr uint8_t kUtf8Overlong3 = 1 << 2;  // E0, then 80..9F
constexpr uint8_t kUtf8TooLarge = 1 << 3;   // above U+10FFFF
constexpr uint8_t kUtf8Surrogate = 1 << 4;  // ED, then A0..BF
constexpr uint8_t kUtf8Overlong2 = 1 << 5;  // C0 or C1
constexpr uint8_t kUtf8TooLarge1000 = 1 << 6;
constexpr uint8_t kUtf8Overlong4 = 1 << 6;  // F0, then 80..8F
constexpr uint8_t kUtf8TwoConts = 1 << 7;   // a continuation after a continuation
constexpr uint8_t kUtf8Carry = kUtf8TooShort | kUtf8TooLong | kUtf8TwoConts;

constexpr uint8_t kUtf8FirstHigh[16] = {
    kUtf8TooLong, kUtf8TooLong, kUtf8TooLong, kUtf8TooLong, kUtf8TooLong, kUtf8TooLong, kUtf8TooLong, kUtf8TooLong,
    kUtf8TwoConts, kUtf8TwoConts, kUtf8TwoConts, kUtf8TwoConts,
    kUtf8TooShort | kUtf8Overlong2,
    kUtf8TooShort,
    kUtf8TooShort | kUtf8Overlong3 | kUtf8Surrogate,
    kUtf8TooShort | kUtf8TooLarge | kUtf8TooLarge1000 | kUtf8Overlong4,
};
constexpr uint8_t kUtf8FirstLow[16] = {
    kUtf8Carry | kUtf8Overlong3 | kUtf8Overlong2 | kUtf8Overlong4,
    kUtf8Carry | kUtf8Overlong2,
    kUtf8Carry,
    kUtf8Carry,
    kUtf8Carry | kUtf8TooLarge,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000 | kUtf8Surrogate,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
    kUtf8Carry | kUtf8TooLarge | kUtf8TooLarge1000,
};
constexpr uint8_t kUtf8SecondHigh[16] = {
    kUtf8TooShort, kUtf8TooShort, kUtf8TooShort, kUtf8TooShort, kUtf8TooShort, kUtf8TooShort, kUtf8TooShort, kUtf8TooShort,
    kUtf8TooLong | kUtf8Overlong2 | kUtf8TwoConts | kUtf8Overlong3 | kUtf8TooLarge1000 | kUtf8Overlong4,
    kUtf8TooLong | kUtf8Overlong2 | kUtf8TwoConts | kUtf8Overlong3 | kUtf8TooLarge,
    kUtf8TooLong | kUtf8Overlong2 | kUtf8TwoConts | kUtf8Surrogate | kUtf8TooLarge,
    kUtf8TooLong | kUtf8Overlong2 | kUtf8TwoConts | kUtf8Surrogate | kUtf8TooLarge,
    kUtf8TooShort, kUtf8TooShort, kUtf8TooShort, kUtf8TooShort,
};

// The bytes that need an escape: '"', '\\' or below 0x20. '"' and '\\'
// are found by looking each byte's low nibble up in a table holding, per
// nibble, the one byte of 0x00..0x7F with that nibble that may match: '"'
// at 2, '\\' at 12, elsewhere a control character, which needs an escape
// anyway (bytes from 0x80 look up 0 and match nothing).
constexpr uint8_t kJsonQuoteOrBackslash[16] = {0x00, 0x01, '"', 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0x08, 0x09, 0x0A, 0x0B, '\\', 0x0D, 0x0E, 0x0F};

// The escape of each byte that needs one, padded to eight bytes, with its
// length in the last: \" \\ \b \f \n \r \t, the other control
// characters as \u00XX. Entries of bytes that need none are never used.
constexpr std::array<std::array<char, 8>, 128> kJsonEscapeCodes = [] {
  std::array<std::array<char, 8>, 128> codes{};
  for (int c = 0; c < 0x20; ++c) {
    codes[c] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c), 0, 6};
  }
  for (auto [c, letter] : {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                           {'\t', 't'}}) {
    codes[static_cast<unsigned char>(c)] = {'\\', letter, 0, 0, 0, 0, 0, 2};
  }
  return codes;
}();

// Writes the escape of c (below 0x80) at at, eight bytes of which only the
// escape's own count; answers its length.
inline size_t write_json_escape(char* at, unsigned char c) {
  const std::array<char, 8>& code = kJsonEscapeCodes[c & 0x7F];
  std::memcpy(at, code.data(), 8);
  return static_cast<size_t>(code[7]);
}

// What one block of input may need in the output: itself with every byte
// escaped to six, and one more block of slack for the whole-block stores.
template <class V>
constexpr size_t kJsonBlockRoom = V::kWidth * 6 + V::kWidth;

template <class V>
struct JsonEscapeState {
  const unsigned char* p;
  const unsigned char* end;
  typename V::Vector prev;
  typename V::Vector errors;
  bool finished;
  bool valid;  // once finished
};

namespace json_avx2 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#endif
#include "util/json_vector_blocks.inc"
#if defined(__clang__)
#pragma clang attribute pop
#endif
}  // namespace json_avx2

namespace json_avx512 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512vl,avx512bw"))), apply_to = function)
#endif
#include "util/json_vector_blocks.inc"
#if defined(__clang__)
#pragma clang attribute pop
#endif
}  // namespace json_avx512

QUIL_JSON_AVX2 __attribute__((flatten)) size_t escape_json_blocks_avx2(JsonEscapeState<JsonAvx2>* state, char* buf,
                                                                        size_t used, size_t room) {
  return json_avx2::escape_json_blocks<JsonAvx2>(state, buf, used, room);
}

QUIL_JSON_AVX512 __attribute__((flatten)) size_t escape_json_blocks_avx512(JsonEscapeState<JsonAvx512>* state,
                                                                            char* buf, size_t used, size_t room) {
  return json_avx512::escape_json_blocks<JsonAvx512>(state, buf, used, room);
}

// The output is written in place into the string, which is grown whenever
// less than a block's worth of room is left.
template <class V>
bool escape_json_vector(std::string& out, const unsigned char* p, const unsigned char* end,
                        size_t (*blocks)(JsonEscapeState<V>*, char*, size_t, size_t)) {
  JsonEscapeState<V> state{.p = p, .end = end, .prev = {}, .errors = {}, .finished = false, .valid = false};
  while (!state.finished) {
    const auto left = static_cast<size_t>(state.end - state.p);
    const size_t used = out.size();
    // Room the caller reserved is used first: a text of plain prose grows
    // by a few escapes only, and the rest is grown into as needed.
    out.resize_and_overwrite(std::max(out.capacity(), used + left + left / 64 + 2 * kJsonBlockRoom<V>),
                             [&](char* buf, size_t room) { return blocks(&state, buf, used, room); });
  }
  return state.valid;
}

enum class JsonVectorLevel { None, Avx2, Avx512 };

JsonVectorLevel json_vector_level() {
  static const JsonVectorLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") == 0) return JsonVectorLevel::None;
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
                        __builtin_cpu_supports("avx512bw") != 0;
    return avx512 ? JsonVectorLevel::Avx512 : JsonVectorLevel::Avx2;
  }();
  return level;
}
#endif

// ---- values ----

void append_json_indent(std::string& out, int indent, int depth) {
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class Json>
void append_json_integer(std::string& out, const Json& value) {
  char digits[24];
  auto done = value.is_number_unsigned()
                  ? std::to_chars(digits, digits + sizeof digits, value.template get<uint64_t>())
                  : std::to_chars(digits, digits + sizeof digits, value.template get<int64_t>());
  out.append(digits, done.ptr);
}

// Writes value at the given depth; false for the kinds nlohmann alone
// knows how to write (binary, discarded), so the caller leaves it to it.
template <class Json>
bool append_json_value(std::string& out, const Json& value, int indent, int depth) {
  const bool pretty = indent >= 0;
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      return true;
    case nlohmann::detail::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
      append_json_integer(out, value);
      return true;
    case nlohmann::detail::value_t::number_float:
      out += value.dump();
      return true;
    case nlohmann::detail::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return true;
    case nlohmann::detail::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return true;
      }
      out += pretty ? "[\n" : "[";
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += pretty ? ",\n" : ",";
        first = false;
        if (pretty) append_json_indent(out, indent, depth + 1);
        if (!append_json_value(out, element, indent, depth + 1)) return false;
      }
      if (pretty) {
        out += '\n';
        append_json_indent(out, indent, depth);
      }
      out += ']';
      return true;
    }
    case nlohmann::detail::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return true;
      }
      out += pretty ? "{\n" : "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += pretty ? ",\n" : ",";
        first = false;
        if (pretty) append_json_indent(out, indent, depth + 1);
        append_json_string(out, it.key());
        out += pretty ? ": " : ":";
        if (!append_json_value(out, it.value(), indent, depth + 1)) return false;
      }
      if (pretty) {
        out += '\n';
        append_json_indent(out, indent, depth);
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

template <class Json>
void append_json_text(std::string& out, const Json& value, int indent) {
  const size_t start = out.size();
  if (append_json_value(out, value, indent, 0)) return;
  out.resize(start);
  out += value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.reserve(start + s.size() + s.size() / 32);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool valid;
#if defined(__x86_64__)
  const JsonVectorLevel level = json_vector_level();
  valid = level == JsonVectorLevel::None   ? escape_json_portable(out, p, p + s.size())
          : level == JsonVectorLevel::Avx2 ? escape_json_vector<JsonAvx2>(out, p, p + s.size(), escape_json_blocks_avx2)
                                           : escape_json_vector<JsonAvx512>(out, p, p + s.size(), escape_json_blocks_avx512);
#else
  valid = escape_json_portable(out, p, p + s.size());
#endif
  if (!valid) {
    // Rare: nlohmann's own replacement of what is not UTF-8, without its quotes.
    out.resize(start);
    const std::string quoted =
        nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    out.append(quoted, 1, quoted.size() - 2);
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + s.size() / 32 + 2);
  out += '"';
  append_json_escaped(out, s);
  out += '"';
}

void append_json(std::string& out, const nlohmann::json& value, int indent) { append_json_text(out, value, indent); }

void append_json(std::string& out, const nlohmann::ordered_json& value, int indent) {
  append_json_text(out, value, indent);
}

std::string json_text(const nlohmann::json& value, int indent) {
  std::string out;
  append_json_text(out, value, indent);
  return out;
}

std::string json_text(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  append_json_text(out, value, indent);
  return out;
}

}  // namespace quil::util
