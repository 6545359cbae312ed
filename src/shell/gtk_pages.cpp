#include "shell/gtk_pages.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quil::shell {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::string_view> path_in_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::nullopt;
  return rest.substr(0, rest.find_first_of("?#"));
}

bool is_app_page(std::string_view uri) { return path_in_origin(uri, kPageOrigin).has_value(); }

std::string js_string_literal(std::string_view text) {
  std::string literal = compact_json(nlohmann::json(std::string(text)));
  replace_all(literal, "\u2028", "\\u2028");
  replace_all(literal, "\u2029", "\\u2029");
  return literal;
}

std::string init_script(std::string_view label, std::string_view key) {
  return fmt::format("window.__QUIL_INIT__ = Object.freeze({{transport: \"gtk\", label: {}, key: {}}});",
                     js_string_literal(label), js_string_literal(key));
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  return fmt::format("window.__QUIL_DISPATCH__ && window.__QUIL_DISPATCH__({}, JSON.parse({}));",
                     js_string_literal(event), js_string_literal(payload_json));
}

bool event_wakes_page(std::string_view label, std::string_view event) {
  struct Wake {
    std::string_view label, event;
  };
  static constexpr Wake kWakes[] = {{"recording-panel", "recording://started"},
                                    {"floating-bar", "type-mode://started"}};
  for (const Wake& wake : kWakes) {
    if (wake.label == label && wake.event == event) return true;
  }
  return false;
}

}  // namespace quil::shell
