#include "util/json.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace quil::util {

std::optional<size_t> json_text_too_deep_at(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// tag means nothing to a reader of the error.
std::string without_exception_tag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    if (size_t end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const nlohmann::json::parser_callback_t& callback,
                                                      size_t max_depth) {
  // nlohmann's reader takes a NUL byte for the end of its input, so
  // "{\"a\":1}\0{\"b\":2}" would read as its first value alone. No NUL byte
  // belongs in JSON text (inside a string it must be written \u0000).
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("unexpected NUL byte at byte {}", nul));
  }
  if (auto at = json_text_too_deep_at(text, max_depth)) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels at byte {}", max_depth, *at));
  }
  try {
    return nlohmann::json::parse(text, callback);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return parse_json(text, nullptr); }

std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text, size_t max_depth) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && !duplicate) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) duplicate = std::move(key);
    }
    return true;
  };
  auto value = parse_json(text, watch, max_depth);
  if (value && duplicate) return std::unexpected(fmt::format("duplicate key \"{}\"", *duplicate));
  return value;
}

bool json_depth_within(const nlohmann::json& value, size_t max_depth) {
  struct Pending {
    const nlohmann::json* value;
    size_t depth;  // of the containers around it
  };
  std::vector<Pending> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [next, depth] = pending.back();
    pending.pop_back();
    if (!next->is_structured()) continue;
    if (depth + 1 > max_depth) return false;
    for (const auto& child : *next) pending.push_back({&child, depth + 1});
  }
  return true;
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace quil::util
