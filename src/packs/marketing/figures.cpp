#include "packs/marketing/figures.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quil::packs::marketing {
namespace {

template <class F>
std::string figures_number_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string float_text(float value) { return figures_number_text(value); }
std::string double_text(double value) { return figures_number_text(value); }

double shortest_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  return std::stod(fmt::format("{}", value));
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + *text + ")" : std::string("None");
}

std::string debug_text_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::expected<void, PackError> check_lookback(int64_t days) {
  if (days >= -kMaxLookbackDays && days <= kMaxLookbackDays) return {};
  return std::unexpected(PackError::invalid_params(
      fmt::format("lookback_days must be between {} and {}", -kMaxLookbackDays, kMaxLookbackDays)));
}

}  // namespace quil::packs::marketing
