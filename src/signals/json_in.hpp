// Reading a service's JSON answer into records: the one way the catalogue
// clients take members out of a parsed answer, with the rules their Parts
// share. A required member that is missing or null fails the answer; an
// optional one may be missing or null; a member of the wrong JSON type
// fails it whether required or not; integers accept JSON integers only,
// within the range of their field (5.0 and 1e2 are floats and fail).
//
// Failures name where the answer broke, in the words of the common JSON
// readers:
//   "missing field `id` at data.Page.media[1]"
//   "invalid type: floating point `85.5`, expected i32 at data.Page.media[0].averageScore"
//   "invalid value: integer `4294967296`, expected i32 at data.Page.media[0].seasonYear"
//   "invalid type: null, expected a string at data[0].title"
//
// read_answer parses the text with the depth-limited parser (util::parse_json)
// and runs the reader; a failure inside it ends the reading at once. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quil::signals {

class JsonIn {
 public:
  JsonIn(const nlohmann::json& value, std::string path) : value_(&value), path_(std::move(path)) {}

  const nlohmann::json& value() const { return *value_; }
  const std::string& path() const { return path_; }

  // This value as a type; anything else fails the answer.
  std::string str() const;
  int64_t i64() const;
  int32_t i32() const;
  double f64() const;  // any JSON number
  std::vector<JsonIn> items() const;  // an array's elements
  const JsonIn& object() const;       // checks that this is an object

  // A member of this object (which must be one): required() fails when it
  // is missing (a null one fails at the accessor that reads it, naming the
  // type), optional() answers nullopt for missing and null.
  JsonIn required(std::string_view key) const;
  std::optional<JsonIn> optional(std::string_view key) const;

  // Shorthands for members.
  std::string req_str(std::string_view key) const { return required(key).str(); }
  int64_t req_i64(std::string_view key) const { return required(key).i64(); }
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<int64_t> opt_i64(std::string_view key) const;
  std::optional<int32_t> opt_i32(std::string_view key) const;
  std::optional<double> opt_f64(std::string_view key) const;

 private:
  [[noreturn]] void fail_type(std::string_view expected) const;

  const nlohmann::json* value_;
  std::string path_;
};

// Parses text and hands its root to read; the first failure's text.
std::expected<void, std::string> read_answer(std::string_view text, const std::function<void(const JsonIn&)>& read);

}  // namespace quil::signals
