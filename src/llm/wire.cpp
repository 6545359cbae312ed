#include "llm/wire.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/status.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::llm::wire {

namespace {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return fmt::format("number `{}`", value.dump());
  }
}

std::expected<const nlohmann::json*, std::string> required(const nlohmann::json& object, std::string_view key,
                                                            nlohmann::json::value_t type, std::string_view expecting) {
  if (!object.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe(object)));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (it->type() != type) return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(*it), expecting));
  return &*it;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// A high bit in each byte of w that is zero (may also mark a byte above a
// zero one; callers then look byte by byte).
uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// True when none of the 8 bytes at p needs a look of its own: all ASCII,
// none a control character, '"' or '\\'.
bool plain_ascii8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if (w & kHighs) return false;
  return (zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & kHighs)) == 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence starting at p (lead byte >= 0x80),
// or 0 when it is not one.
size_t sequence_at(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t left = static_cast<size_t>(end - p);
  if (c >= 0xE1 && c <= 0xEC && left >= 3 && continuation(p[1]) && continuation(p[2])) return 3;  // most CJK text
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c == 0xE0) return left >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF && continuation(p[2]) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return left >= 3 && continuation(p[1]) && continuation(p[2]) ? 3 : 0;
  }
  if (c == 0xED) return left >= 3 && p[1] >= 0x80 && p[1] <= 0x9F && continuation(p[2]) ? 3 : 0;
  if (c >= 0xF0 && c <= 0xF4 && left >= 4) {
    bool second = c == 0xF0 ? p[1] >= 0x90 && p[1] <= 0xBF : c == 0xF4 ? p[1] >= 0x80 && p[1] <= 0x8F : continuation(p[1]);
    return second && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: out += fmt::format("\\u{:04x}", c);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  size_t start = out.size();
  out.reserve(out.size() + s.size() + s.size() / 32 + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    while (end - p >= 8 && plain_ascii8(reinterpret_cast<const char*>(p))) p += 8;
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t n = sequence_at(p, end);
      if (n == 0) {
        // Rare: start again on a cleaned copy.
        out.resize(start);
        append_json_string(out, util::utf8_sanitize(s));
        return;
      }
      p += n;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      append_escape(out, c);
      run = ++p;
    } else {
      ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  out += '"';
}

std::optional<std::string> service_base_url(std::string_view env_name, std::string_view default_url) {
  auto url = http::base_url(env_name, default_url);
  if (!url) {
    util::logger("quil::llm")->warn("{}", url.error());
    return std::nullopt;
  }
  return *url;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string error_message(std::string_view body, int status) {
  auto parsed = util::parse_json(body);
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return "HTTP " + http::status_text(status);
}

std::expected<const nlohmann::json*, std::string> required_array(const nlohmann::json& object, std::string_view key) {
  return required(object, key, nlohmann::json::value_t::array, "a sequence");
}

std::expected<const nlohmann::json*, std::string> required_object(const nlohmann::json& object, std::string_view key) {
  return required(object, key, nlohmann::json::value_t::object, "a map");
}

LlmResult<nlohmann::json> json_reply(std::expected<http::Response, http::Error> response,
                                     LlmError::Kind undecodable) {
  if (!response) return std::unexpected(LlmError::from(response.error()));
  if (!response->success()) {
    if (response->status == 429) return std::unexpected(LlmError::rate_limited());
    return std::unexpected(LlmError::api(response->status, std::move(response->body)));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected(LlmError{undecodable, std::move(parsed.error())});
  return std::move(*parsed);
}

const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string compact_head(const nlohmann::json& value) { return util::utf8_truncate(compact_json(value), 300); }

}  // namespace quil::llm::wire
