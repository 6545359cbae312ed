#include "signals/json_in.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/json.hpp"

namespace quil::signals {
namespace {

// Thrown by the accessors and caught by read_answer only: a reader stops at
// its first failure without threading an error through every member.
struct AnswerShapeError {
  std::string text;
};

std::string where(const std::string& path) { return path.empty() ? std::string() : " at " + path; }

std::string found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "a value";
  }
}

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace

void JsonIn::fail_type(std::string_view expected) const {
  throw AnswerShapeError{fmt::format("invalid type: {}, expected {}{}", found(*value_), expected, where(path_))};
}

std::string JsonIn::str() const {
  if (!value_->is_string()) fail_type("a string");
  return value_->get<std::string>();
}

int64_t JsonIn::i64() const {
  if (value_->is_number_unsigned()) {
    const auto u = value_->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw AnswerShapeError{fmt::format("invalid value: integer `{}`, expected i64{}", u, where(path_))};
    }
    return static_cast<int64_t>(u);
  }
  if (!value_->is_number_integer()) fail_type("i64");
  return value_->get<int64_t>();
}

int32_t JsonIn::i32() const {
  if (!value_->is_number_integer()) fail_type("i32");
  const bool fits = value_->is_number_unsigned()
                        ? value_->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                        : value_->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                              value_->get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!fits) throw AnswerShapeError{fmt::format("invalid value: integer `{}`, expected i32{}", value_->dump(), where(path_))};
  return value_->is_number_unsigned() ? static_cast<int32_t>(value_->get<uint64_t>())
                                      : static_cast<int32_t>(value_->get<int64_t>());
}

double JsonIn::f64() const {
  if (!value_->is_number()) fail_type("f64");
  return value_->get<double>();
}

std::vector<JsonIn> JsonIn::items() const {
  if (!value_->is_array()) fail_type("a sequence");
  std::vector<JsonIn> out;
  out.reserve(value_->size());
  for (size_t i = 0; i < value_->size(); ++i) out.emplace_back((*value_)[i], fmt::format("{}[{}]", path_, i));
  return out;
}

const JsonIn& JsonIn::object() const {
  if (!value_->is_object()) fail_type("a map");
  return *this;
}

JsonIn JsonIn::required(std::string_view key) const {
  object();
  auto it = value_->find(key);
  if (it == value_->end()) throw AnswerShapeError{fmt::format("missing field `{}`{}", key, where(path_))};
  // A null member fails at the accessor that reads it, which names the type.
  return JsonIn(*it, child(path_, key));
}

std::optional<JsonIn> JsonIn::optional(std::string_view key) const {
  object();
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return std::nullopt;
  return JsonIn(*it, child(path_, key));
}

std::optional<std::string> JsonIn::opt_str(std::string_view key) const {
  auto member = optional(key);
  return member ? std::optional(member->str()) : std::nullopt;
}

std::optional<int64_t> JsonIn::opt_i64(std::string_view key) const {
  auto member = optional(key);
  return member ? std::optional(member->i64()) : std::nullopt;
}

std::optional<int32_t> JsonIn::opt_i32(std::string_view key) const {
  auto member = optional(key);
  return member ? std::optional(member->i32()) : std::nullopt;
}

std::optional<double> JsonIn::opt_f64(std::string_view key) const {
  auto member = optional(key);
  return member ? std::optional(member->f64()) : std::nullopt;
}

std::expected<void, std::string> read_answer(std::string_view text, const std::function<void(const JsonIn&)>& read) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    read(JsonIn(*parsed, ""));
  } catch (const AnswerShapeError& e) {
    return std::unexpected(e.text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace quil::signals
