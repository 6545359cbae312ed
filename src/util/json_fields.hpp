// Records written as JSON objects whose keys are their members' names.
//
// A record that leaves as an object with a key per member, each key the
// member's own name, names its members once instead of writing each key and
// value by hand:
//   OrderedJson to_json(const Watch& w) { return QUIL_JSON_FIELDS(w, id, user_id, topic, enabled); }
// Keys come out in the order named (QUIL_JSON_FIELDS_AS(nlohmann::json, ...)
// builds an object that writes them in ascending order). Each value is
// written as nlohmann writes it (an integer stays an integer, a double a
// floating point, a list of texts an array), and an absent std::optional as
// null. A float is refused at compile time: widened to double it would
// print digits the value never had, so each record writes its floats
// through its own conversion.
//
// A key that is not its member's name, a value that is converted first (an
// enum's name, a nested record), or a key left out when its value is absent
// is written by hand where it stands in the order:
//   OrderedJson out = QUIL_JSON_FIELDS(d, id, title);
//   out["kind"] = kind_name(d.kind);
//   QUIL_JSON_ADD_FIELDS(out, d, created_at, updated_at);
//   QUIL_JSON_ADD_PRESENT(out, d, note);  // no "note" key while d.note is absent
// A list names at most 63 members.
#pragma once

#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quil::util {

// Writes value under key: an absent optional as null, any other value as
// nlohmann converts it.
template <class Json, class T>
void put_json_field(Json& out, const char* key, const T& value) {
  static_assert(!std::is_same_v<T, float>, "write a float through its own conversion");
  out[key] = value;
}

template <class Json, class T>
void put_json_field(Json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    put_json_field(out, key, *value);
  } else {
    out[key] = nullptr;
  }
}

// Writes an optional value under key only when it is present.
template <class Json, class T>
void put_present_json_field(Json& out, const char* key, const std::optional<T>& value) {
  if (value) put_json_field(out, key, *value);
}

}  // namespace quil::util

// One member under its own name; the names are the ones the macros below
// give their lambda's parameters.
#define QUIL_JSON_PUT_FIELD_(member) ::quil::util::put_json_field(quil_json_out_, #member, quil_json_record_.member);
#define QUIL_JSON_PUT_PRESENT_(member) \
  ::quil::util::put_present_json_field(quil_json_out_, #member, quil_json_record_.member);

// Adds the named members of record to the object out (an OrderedJson or a
// Json), after the keys it already holds.
#define QUIL_JSON_ADD_FIELDS(out, record, ...)                                   \
  [](auto& quil_json_out_, const auto& quil_json_record_) {                      \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QUIL_JSON_PUT_FIELD_, __VA_ARGS__)) \
  }(out, record)

// Adds those of the named optional members of record that are present.
#define QUIL_JSON_ADD_PRESENT(out, record, ...)                                    \
  [](auto& quil_json_out_, const auto& quil_json_record_) {                        \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QUIL_JSON_PUT_PRESENT_, __VA_ARGS__)) \
  }(out, record)

// A new object of type Json (OrderedJson, or nlohmann::json for a record
// whose keys are written in ascending order) of the named members of record.
#define QUIL_JSON_FIELDS_AS(Json, record, ...)                                          \
  [](const auto& quil_json_fields_record_) {                                            \
    Json quil_json_fields_out_ = Json::object();                                        \
    QUIL_JSON_ADD_FIELDS(quil_json_fields_out_, quil_json_fields_record_, __VA_ARGS__); \
    return quil_json_fields_out_;                                                       \
  }(record)

// A new OrderedJson object of the named members of record.
#define QUIL_JSON_FIELDS(record, ...) QUIL_JSON_FIELDS_AS(::quil::OrderedJson, record, __VA_ARGS__)
