#include "signals/signal.hpp"

#include <array>

#include "http/client.hpp"
#include "util/json_writer.hpp"

namespace quil::signals {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    util::append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// The members of one signal; `indent` is the text put before each member
// (empty for the compact form) and `value_text` the value already written.
void append_signal(std::string& out, const ExternalSignal& s, std::string_view indent, std::string_view value_text) {
  const bool pretty = !indent.empty();
  const std::string_view colon = pretty ? ": " : ":";
  const std::string_view comma = pretty ? "," : ",";
  auto member = [&](std::string_view name) {
    out += indent;
    util::append_json_string(out, name);
    out += colon;
  };
  out += pretty ? "{\n" : "{";
  member("source");
  util::append_json_string(out, s.source);
  out += comma;
  if (pretty) out += '\n';
  member("topic");
  util::append_json_string(out, s.topic);
  out += comma;
  if (pretty) out += '\n';
  member("value");
  out += value_text;
  out += comma;
  if (pretty) out += '\n';
  member("timestamp_iso");
  util::append_json_string(out, s.timestamp_iso);
  out += comma;
  if (pretty) out += '\n';
  member("url");
  append_optional_text(out, s.url);
  out += comma;
  if (pretty) out += '\n';
  member("language");
  append_optional_text(out, s.language);
  if (pretty) out += "\n  ";
  out += '}';
}

// The value written with two blanks per level, every line after its first
// moved in by the four blanks of a member of an element of the list. JSON
// text holds no raw line feed inside a string, so every line feed is one
// of the layout's.
std::string pretty_value(const nlohmann::json& value) {
  const std::string text = util::json_text(value, 2);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Object members in any order; url and language may be missing or null.
const std::array<JsonField<ExternalSignal>, 6>& object_fields() {
  static const std::array<JsonField<ExternalSignal>, 6> fields = {{
      {"source", "", true, util::read_member<&ExternalSignal::source>},
      {"topic", "", true, util::read_member<&ExternalSignal::topic>},
      {"value", "", true, util::read_member<&ExternalSignal::value>},
      {"timestamp_iso", "", true, util::read_member<&ExternalSignal::timestamp_iso>},
      {"url", "", false, util::read_member<&ExternalSignal::url>},
      {"language", "", false, util::read_member<&ExternalSignal::language>},
  }};
  return fields;
}

// The array form: the first five values must be there, the sixth may not.
const std::array<JsonField<ExternalSignal>, 6>& array_fields() {
  static const std::array<JsonField<ExternalSignal>, 6> fields = [] {
    auto f = object_fields();
    f[4].required = true;
    return f;
  }();
  return fields;
}

constexpr util::JsonRecordForm kSignalForm{"struct ExternalSignal", "struct ExternalSignal with 6 elements"};

}  // namespace

ExternalSignal make_signal(std::string source, std::string topic, nlohmann::json value,
                           std::optional<std::string> url, std::optional<std::string> language, util::SystemTime now) {
  return ExternalSignal{.source = std::move(source),
                        .topic = std::move(topic),
                        .value = std::move(value),
                        .timestamp_iso = util::to_rfc3339(now),
                        .url = std::move(url),
                        .language = std::move(language)};
}

std::string signal_json(const ExternalSignal& signal) {
  std::string out;
  append_signal(out, signal, "", util::json_text(signal.value));
  return out;
}

std::string signals_json(const std::vector<ExternalSignal>& signals) {
  std::string out = "[";
  for (size_t i = 0; i < signals.size(); ++i) {
    if (i > 0) out += ',';
    append_signal(out, signals[i], "", util::json_text(signals[i].value));
  }
  out += ']';
  return out;
}

std::string signals_json_pretty(const std::vector<ExternalSignal>& signals) {
  if (signals.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < signals.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "  ";
    append_signal(out, signals[i], "    ", pretty_value(signals[i].value));
  }
  out += "\n]";
  return out;
}

JsonRead<ExternalSignal> read_signal(JsonReader& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonReader::Kind::Array) return util::read_record(in, array_fields(), kSignalForm);
  return util::read_record(in, object_fields(), kSignalForm);
}

JsonRead<std::vector<ExternalSignal>> read_signals(std::string_view text) {
  return util::read_whole(text, [](JsonReader& in) { return util::read_list<ExternalSignal>(in, read_signal); });
}

std::string VerticalError::message() const {
  switch (kind) {
    case Kind::DataSource: return "data source: " + text;
    case Kind::Network: return "network: " + text;
    case Kind::Message: return text;
  }
  return text;
}

VerticalError vertical_error(const http::Error& error) {
  const bool no_answer = error.kind == http::ErrorKind::Timeout || error.kind == http::ErrorKind::Transport;
  return VerticalError{.kind = no_answer ? VerticalError::Kind::Network : VerticalError::Kind::Message,
                       .text = error.detail};
}

ErrorKind error_kind(const VerticalError& error) {
  switch (error.kind) {
    case VerticalError::Kind::Network: return ErrorKind::Network;
    case VerticalError::Kind::DataSource:
      return error.status != 0 ? http::status_kind(error.status) : ErrorKind::ServiceFailed;
    case VerticalError::Kind::Message: return ErrorKind::ServiceFailed;
  }
  return ErrorKind::ServiceFailed;
}

}  // namespace quil::signals
