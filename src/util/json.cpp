#include "util/json.hpp"

#include <vector>

#include <fmt/format.h>

namespace quil::util {
namespace {

// The byte offset of the first bracket that opens a level deeper than
// max_depth, or nullopt. Brackets inside strings do not count; the text need
// not be valid JSON (the parser judges that afterwards).
std::optional<size_t> too_deep_at(std::string_view text, size_t max_depth) {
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
                                                      const nlohmann::json::parser_callback_t& callback) {
  if (auto at = too_deep_at(text, kMaxJsonDepth)) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels at byte {}", kMaxJsonDepth, *at));
  }
  try {
    return nlohmann::json::parse(text, callback);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return parse_json(text, nullptr); }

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

}  // namespace quil::util
