#include "util/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quil::util {
namespace {

// ---- strings ----

constexpr char kJsonHexDigits[] = "0123456789abcdef";

void append_json_escape(std::string& out, unsigned char c) {
  char escape[6] = {'\\', 'u', '0', '0', kJsonHexDigits[c >> 4], kJsonHexDigits[c & 0xF]};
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
#define QUIL_JSON_AVX2 __attribute__((target("avx2")))
#define QUIL_JSON_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))
// The same code for processors with AVX-512: twice the vector registers,
// so no constant is rebuilt inside the loop, and compares straight into
// mask registers.
#define QUIL_JSON_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw")))

// The 32 bytes before input's last N, taking the first ones from prev.
template <int N>
QUIL_JSON_AVX2_INLINE __m256i json_bytes_before(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

QUIL_JSON_AVX2_INLINE __m256i json_table(const uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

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

// Non-zero bytes where input (after prev) is not valid UTF-8.
QUIL_JSON_AVX2_INLINE __m256i json_utf8_errors(__m256i input, __m256i prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = json_bytes_before<1>(input, prev);
  const __m256i first_high =
      _mm256_shuffle_epi8(json_table(kUtf8FirstHigh), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  const __m256i first_low = _mm256_shuffle_epi8(json_table(kUtf8FirstLow), _mm256_and_si256(prev1, nibble));
  const __m256i second_high =
      _mm256_shuffle_epi8(json_table(kUtf8SecondHigh), _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble));
  const __m256i pairs = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
  // Only a byte two after E0..FF or three after F0..FF keeps its high bit.
  const __m256i third = _mm256_subs_epu8(json_bytes_before<2>(input, prev), _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(json_bytes_before<3>(input, prev), _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(must_continue, pairs);
}

// One bit per byte of x that needs an escape: '"', '\\' or below 0x20.
// '"' and '\\' are found by looking each byte's low nibble up in a table
// holding, per nibble, the one byte of 0x00..0x7F with that nibble that
// may match: '"' at 2, '\\' at 12, elsewhere a control character, which
// needs an escape anyway (bytes from 0x80 look up 0 and match nothing).
constexpr uint8_t kJsonQuoteOrBackslash[16] = {0x00, 0x01, '"', 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0x08, 0x09, 0x0A, 0x0B, '\\', 0x0D, 0x0E, 0x0F};

QUIL_JSON_AVX2_INLINE uint32_t json_escape_mask(__m256i x) {
  const __m256i control_top = _mm256_set1_epi8(0x1F);
  const __m256i hits =
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(json_table(kJsonQuoteOrBackslash), x), x),
                      _mm256_cmpeq_epi8(_mm256_max_epu8(x, control_top), control_top));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

// The escape of each byte that needs one, padded to eight bytes, with its
// length in the last: \" \\ \b \f \n \r \t, the other control
// characters as \u00XX. Entries of bytes that need none are never used.
constexpr std::array<std::array<char, 8>, 128> kJsonEscapeCodes = [] {
  std::array<std::array<char, 8>, 128> codes{};
  for (int c = 0; c < 0x20; ++c) {
    codes[c] = {'\\', 'u', '0', '0', kJsonHexDigits[c >> 4], kJsonHexDigits[c & 0xF], 0, 6};
  }
  for (auto [c, letter] : {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                           {'\t', 't'}}) {
    codes[static_cast<unsigned char>(c)] = {'\\', letter, 0, 0, 0, 0, 0, 2};
  }
  return codes;
}();

// Writes the escape of c (below 0x80) at at, eight bytes of which only the
// escape's own count; answers its length.
QUIL_JSON_AVX2_INLINE size_t write_json_escape(char* at, unsigned char c) {
  const std::array<char, 8>& code = kJsonEscapeCodes[c & 0x7F];
  std::memcpy(at, code.data(), 8);
  return static_cast<size_t>(code[7]);
}

// What one block of input may need in the output: itself with every byte
// escaped to six, and one more block of slack for the whole-block stores.
constexpr size_t kJsonBlockRoom = 32 * 6 + 32;

struct JsonEscapeState {
  const unsigned char* p;
  const unsigned char* end;
  __m256i prev;
  __m256i errors;
  bool finished;
};

// Writes the 32 bytes of x (a copy of source, which stays readable for 32
// bytes more) at dst with the marked ones escaped; answers where the output
// goes on. The block is stored whole, and after each escape the rest of it
// is stored again behind the escape (what lands past the block's end is
// overwritten by what follows).
QUIL_JSON_AVX2_INLINE char* write_json_block(char* dst, __m256i x, uint32_t mask, const unsigned char* source) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
  while (mask != 0) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
    mask &= mask - 1;
    const size_t length = write_json_escape(dst + i, source[i]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + length),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 1)));
    dst += length - 1;
  }
  return dst + 32;
}

// Escapes blocks from p into buf, from used on, while a block's worth of
// room is left in room; answers the size written. The state lives in
// locals meanwhile, since the output could alias anything reached through
// a pointer.
QUIL_JSON_AVX2_INLINE size_t escape_json_blocks(JsonEscapeState* state, char* buf, size_t used, size_t room) {
  const unsigned char* p = state->p;
  const unsigned char* const end = state->end;
  __m256i prev = state->prev;
  __m256i errors = state->errors;
  char* dst = buf + used;
  char* const last_start = buf + room - kJsonBlockRoom;
  alignas(32) unsigned char spill[64] = {};
  for (; end - p >= 32 && dst <= last_start; p += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    errors = _mm256_or_si256(errors, json_utf8_errors(x, prev));
    prev = x;
    if (const uint32_t mask = json_escape_mask(x); mask == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
      dst += 32;
    } else if (end - p >= 64) {
      dst = write_json_block(dst, x, mask, p);
    } else {
      std::memcpy(spill, p, 32);
      dst = write_json_block(dst, x, mask, spill);
    }
  }
  if (end - p < 32 && dst <= last_start) {
    // The last bytes, padded with NULs: those end any sequence still open,
    // so a cut-off character shows as an error.
    const auto tail_size = static_cast<size_t>(end - p);
    std::memset(spill, 0, sizeof spill);
    std::memcpy(spill, p, tail_size);
    const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(spill));
    errors = _mm256_or_si256(errors, json_utf8_errors(x, prev));
    dst = write_json_block(dst, x, json_escape_mask(x) & ((1u << tail_size) - 1), spill) - (32 - tail_size);
    p = end;
    state->finished = true;
  }
  state->p = p;
  state->prev = prev;
  state->errors = errors;
  return static_cast<size_t>(dst - buf);
}

QUIL_JSON_AVX2 size_t escape_json_blocks_avx2(JsonEscapeState* state, char* buf, size_t used, size_t room) {
  return escape_json_blocks(state, buf, used, room);
}

QUIL_JSON_AVX512 size_t escape_json_blocks_avx512(JsonEscapeState* state, char* buf, size_t used, size_t room) {
  return escape_json_blocks(state, buf, used, room);
}

QUIL_JSON_AVX2 bool json_no_errors(const JsonEscapeState& state) {
  return _mm256_testz_si256(state.errors, state.errors) != 0;
}

// The output is written in place into the string, which is grown whenever
// less than a block's worth of room is left.
bool escape_json_vector(std::string& out, const unsigned char* p, const unsigned char* end, bool avx512) {
  JsonEscapeState state{.p = p, .end = end, .prev = {}, .errors = {}, .finished = false};
  const auto blocks = avx512 ? escape_json_blocks_avx512 : escape_json_blocks_avx2;
  while (!state.finished) {
    const auto left = static_cast<size_t>(state.end - state.p);
    const size_t used = out.size();
    // Room the caller reserved is used first: a text of plain prose grows
    // by a few escapes only, and the rest is grown into as needed.
    out.resize_and_overwrite(std::max(out.capacity(), used + left + left / 64 + 2 * kJsonBlockRoom),
                             [&](char* buf, size_t room) { return blocks(&state, buf, used, room); });
  }
  return json_no_errors(state);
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

void append_json_string(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.reserve(start + s.size() + s.size() / 32 + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool valid;
#if defined(__x86_64__)
  const JsonVectorLevel level = json_vector_level();
  valid = level == JsonVectorLevel::None ? escape_json_portable(out, p, p + s.size())
                                         : escape_json_vector(out, p, p + s.size(), level == JsonVectorLevel::Avx512);
#else
  valid = escape_json_portable(out, p, p + s.size());
#endif
  if (!valid) {
    // Rare: nlohmann's own replacement of what is not UTF-8.
    out.resize(start);
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    return;
  }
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
