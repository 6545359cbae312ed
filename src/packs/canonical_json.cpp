#include "packs/canonical_json.hpp"

namespace quil::packs::canonical_json {

nlohmann::json sort(const nlohmann::json& value) {
  if (value.is_object()) {
    // nlohmann::json keeps an object's keys in a std::map, whose order is
    // std::string's: byte by byte, as unsigned characters.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = sort(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(sort(element));
    return out;
  }
  return value;
}

std::string text(const nlohmann::json& value) {
  try {
    return sort(value).dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace quil::packs::canonical_json
