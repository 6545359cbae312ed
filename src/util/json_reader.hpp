// A strict JSON reader for typed records.
//
// nlohmann's parser silently keeps the last of two equal keys and reports
// neither field names nor where a record went wrong. Records whose reading
// must refuse a key given twice, name a missing field or a wrongly typed
// value, and say where reading stopped are read through JsonReader and
// read_record instead.
//
// Error texts are a message followed by " at line L column C" (both from 1;
// the column counts bytes of that line up to where reading stopped):
// "missing field `x`", "duplicate field `x`", "invalid type: <found>,
// expected <expectation>", "invalid length N, expected <array form>",
// "trailing characters", "trailing comma", "expected value", "EOF while
// parsing an object", and the other syntax messages. <found> is "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", `string "..."`,
// "sequence" or "map". Arrays and objects nest at most 127 deep; a container
// deeper than that fails with "recursion limit exceeded".
//
// A reader is a plain value used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quil::util {

struct JsonReadError {
  std::string text;
  const std::string& message() const { return text; }
};

template <class T>
using JsonRead = std::expected<T, JsonReadError>;

class JsonReader {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null };

  // Reads text in place: the text must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value (after white space), consuming nothing.
  JsonRead<Kind> peek();

  // Scalars. A value of another kind fails with "invalid type: ..., expected
  // <expecting>".
  JsonRead<std::string> read_string(std::string_view expecting = "a string");
  JsonRead<std::optional<std::string>> read_optional_string(std::string_view expecting = "a string");
  JsonRead<bool> read_bool(std::string_view expecting = "a boolean");
  JsonRead<std::optional<bool>> read_optional_bool(std::string_view expecting = "a boolean");
  // Consumes a null and answers true; before any other value answers false.
  JsonRead<bool> take_null();

  // Checks and passes over one value of any kind; answers its text.
  JsonRead<std::string_view> skip_value();
  // One value of any kind. Object keys come out in ascending byte order; a
  // key given twice keeps its last value.
  JsonRead<nlohmann::json> read_value();

  // Objects: begin_object, then next_key until it answers nullopt (before
  // "}"), with colon() and one value after each key, then end_object.
  JsonRead<void> begin_object(std::string_view expecting = "a map");
  JsonRead<std::optional<std::string>> next_key();
  JsonRead<void> colon();
  JsonRead<void> end_object();

  // Arrays: begin_array, then next_element until it answers false (before
  // "]"), reading one value after each true, then end_array.
  JsonRead<void> begin_array(std::string_view expecting = "a sequence");
  JsonRead<bool> next_element();
  JsonRead<void> end_array();

  // Only white space may follow the value read: "trailing characters".
  JsonRead<void> finish();

  // Consumes a wrong scalar (or nothing before a container) and builds the
  // "invalid type" error, or the syntax error met on the way.
  JsonReadError invalid_type(std::string_view expecting);
  // An error at the current position, after skipping white space.
  JsonReadError error_here(std::string_view message);

 private:
  struct Number {
    enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  void skip_space();
  JsonReadError error_at(size_t index, std::string_view message) const;
  JsonReadError peek_error(std::string_view message) const;
  JsonReadError here(std::string_view message) const { return error_at(pos_, message); }
  JsonRead<char> peek_char();
  JsonRead<void> enter();
  JsonRead<void> expect_ident(std::string_view rest);
  JsonRead<std::string> parse_string_body();
  JsonRead<void> append_escape(std::string& out);
  JsonRead<uint32_t> parse_hex4();
  JsonRead<Number> parse_number();
  JsonRead<void> scan_digits_part(bool& is_float);
  JsonRead<nlohmann::json> read_container_value(char open);

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: nothing read yet
};

// A whole number between min and max, named type in errors ("u8", "i64"),
// with the texts of the readers the outside services' answers were written
// for: "invalid type: floating point `2.5`, expected u8" and "invalid value:
// integer `300`, expected u8".
JsonRead<int64_t> read_integer_within(JsonReader& in, std::string_view type, int64_t min, int64_t max);

// One field of a record: its key, a second accepted key ("" for none),
// whether reading fails without it, and how its value is read into the record.
template <class R>
struct JsonField {
  std::string_view key;
  std::string_view other_key;
  bool required;
  JsonRead<void> (*read)(JsonReader&, R&);
};

// How a record is named in errors. array_form empty: only the object form
// is accepted; otherwise an array of the fields in order is accepted too.
struct JsonRecordForm {
  std::string_view expecting;   // "struct Decision"
  std::string_view array_form;  // "struct Decision with 3 elements"
};

// Stores a read value into a field.
template <class T, class V>
JsonRead<void> assign(T& target, JsonRead<V> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// A JSON array whose elements are read by read_element(reader).
template <class T, class F>
JsonRead<std::vector<T>> read_list(JsonReader& in, F read_element) {
  if (auto opened = in.begin_array(); !opened) return std::unexpected(opened.error());
  std::vector<T> out;
  for (;;) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto element = read_element(in);
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
  if (auto closed = in.end_array(); !closed) return std::unexpected(closed.error());
  return out;
}

inline JsonRead<std::vector<std::string>> read_text_list(JsonReader& in) {
  return read_list<std::string>(in, [](JsonReader& r) { return r.read_string(); });
}

namespace detail {

template <class M>
struct JsonMemberOf;
template <class R, class T>
struct JsonMemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

}  // namespace detail

// A field's read (JsonField::read) for the member Member points to, chosen
// by the member's type: std::string read_string, std::optional<std::string>
// read_optional_string, bool read_bool, std::optional<bool>
// read_optional_bool, std::vector<std::string> read_text_list,
// nlohmann::json read_value, each with its default expectation in errors.
// A member of any other type is read by a function of its record's own.
//   {"content", "", true, util::read_member<&Decision::content>}
template <auto Member>
JsonRead<void> read_member(JsonReader& in, typename detail::JsonMemberOf<decltype(Member)>::Record& record) {
  using T = typename detail::JsonMemberOf<decltype(Member)>::Type;
  T& field = record.*Member;
  if constexpr (std::is_same_v<T, std::string>) {
    return assign(field, in.read_string());
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return assign(field, in.read_optional_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    return assign(field, in.read_bool());
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return assign(field, in.read_optional_bool());
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return assign(field, read_text_list(in));
  } else {
    static_assert(std::is_same_v<T, nlohmann::json>, "read this member with a function of its record's own");
    return assign(field, in.read_value());
  }
}

namespace detail {

template <class R, size_t N>
size_t field_index(const std::array<JsonField<R>, N>& fields, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].key == key || (!fields[i].other_key.empty() && fields[i].other_key == key)) return i;
  }
  return N;
}

template <class R, size_t N>
JsonRead<R> read_object_form(JsonReader& in, const std::array<JsonField<R>, N>& fields) {
  R record{};
  std::array<bool, N> seen{};
  if (auto opened = in.begin_object(); !opened) return std::unexpected(opened.error());
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    size_t i = field_index(fields, **key);
    if (i < N && seen[i]) return std::unexpected(in.error_here(fmt::format("duplicate field `{}`", fields[i].key)));
    if (auto sep = in.colon(); !sep) return std::unexpected(sep.error());
    if (i == N) {
      if (auto skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (auto value = fields[i].read(in, record); !value) return std::unexpected(value.error());
    seen[i] = true;
  }
  if (auto closed = in.end_object(); !closed) return std::unexpected(closed.error());
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(in.error_here(fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return record;
}

template <class R, size_t N>
JsonRead<R> read_array_form(JsonReader& in, const std::array<JsonField<R>, N>& fields, const JsonRecordForm& form) {
  R record{};
  if (auto opened = in.begin_array(); !opened) return std::unexpected(opened.error());
  for (size_t i = 0; i < N; ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      if (auto value = fields[i].read(in, record); !value) return std::unexpected(value.error());
    } else if (fields[i].required) {
      (void)in.end_array();
      return std::unexpected(in.error_here(fmt::format("invalid length {}, expected {}", i, form.array_form)));
    }
  }
  if (auto closed = in.end_array(); !closed) return std::unexpected(closed.error());
  return record;
}

}  // namespace detail

// Reads one record. Object form: keys (and other keys) match exactly; a key
// met twice fails with "duplicate field", unknown keys are passed over,
// a missing required field fails after the closing brace; fields not given
// keep the value of a default-constructed R. Array form (when allowed): the
// fields in order; a missing default field keeps its default, a missing
// required one fails with "invalid length", extra elements with "trailing
// characters".
template <class R, size_t N>
JsonRead<R> read_record(JsonReader& in, const std::array<JsonField<R>, N>& fields, const JsonRecordForm& form) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonReader::Kind::Object) return detail::read_object_form(in, fields);
  if (*kind == JsonReader::Kind::Array && !form.array_form.empty()) return detail::read_array_form(in, fields, form);
  return std::unexpected(in.invalid_type(form.expecting));
}

// Reads a whole text as one value with read(reader); only white space may follow.
template <class F>
auto read_whole(std::string_view text, F read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader in(text);
  auto value = read(in);
  if (!value) return value;
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace quil::util
