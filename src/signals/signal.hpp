// The uniform market signal: one hit of one outside source about one
// watched title, carrying the source's own record as a JSON value; and
// VerticalError, the error of the signal gathering and of the clients that
// report one (AniList here; YouTube beside it).
//
// The JSON form of a signal crosses features: the signal cache keeps lists
// as one compact array, reports print them pretty. A signal is an object
// with exactly six members in this order:
//   "source", "topic", "value", "timestamp_iso", "url", "language"
// "value" is written with the members of every object in ascending byte
// order of their names; "url" and "language" are null when absent.
//
// Reading accepts the members in any order and skips unknown ones; the
// required ones are source, topic, value and timestamp_iso. Errors are the
// strict reader's (util/json_reader.hpp), for example
//   "missing field `timestamp_iso` at line 1 column 52"
//   "duplicate field `url` at line 1 column 80"
//   "invalid length 4, expected struct ExternalSignal with 6 elements at ..."
//   "invalid type: integer `5`, expected struct ExternalSignal at ..."
// An array of the values in declaration order is read too (the sixth,
// language, may be left out).
//
// Plain values; every function here is pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error_kind.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace quil::http {
struct Error;
}

namespace quil::signals {

struct ExternalSignal {
  std::string source;  // the kind of hit: "anilist", "news-en", "mal-forum-post", ...
  std::string topic;   // the watched title exactly as the caller gave it
  nlohmann::json value;  // the source's record (null when it could not be written)
  std::string timestamp_iso;  // when the signal was made, UTC RFC 3339 "+00:00"
  std::optional<std::string> url;
  std::optional<std::string> language;

  bool operator==(const ExternalSignal&) const = default;
};

// A signal made now: timestamp_iso is `now` in util::to_rfc3339's form
// (0, 3, 6 or 9 fraction digits, "+00:00").
ExternalSignal make_signal(std::string source, std::string topic, nlohmann::json value,
                           std::optional<std::string> url, std::optional<std::string> language, util::SystemTime now);

// One signal, and a list of them, as compact JSON (no white space).
std::string signal_json(const ExternalSignal& signal);
std::string signals_json(const std::vector<ExternalSignal>& signals);
// A list pretty-printed: every element and member on a line of its own,
// two blanks of indent per level, one blank after each colon; [] when empty.
std::string signals_json_pretty(const std::vector<ExternalSignal>& signals);

// One signal read at the reader's position, and a whole text holding one
// list (the first element that fails fails the list).
util::JsonRead<ExternalSignal> read_signal(util::JsonReader& in);
util::JsonRead<std::vector<ExternalSignal>> read_signals(std::string_view text);

// The error of the gathering and of the AniList client.
struct VerticalError {
  enum class Kind {
    DataSource,  // the source answered, but unusably (a failure status, service errors)
    Network,     // no answer: a time-out or a failed connection
    Message,     // anything else: a refused request, an unreadable answer
  };
  Kind kind = Kind::Message;
  std::string text;
  int status = 0;  // the HTTP status of a DataSource failure that had one

  // "data source: <text>", "network: <text>", or the text alone.
  std::string message() const;
};

// A failed request passed on: a time-out or a transport failure (no
// answer) is Network, a cancelled or refused request Message; the text is
// the HTTP client's, which never holds the address's query or a header.
VerticalError vertical_error(const http::Error& error);

// The kind a page sees: Network for Network; for DataSource the kind of its
// status (http::status_kind), ServiceFailed without one; ServiceFailed for
// Message.
ErrorKind error_kind(const VerticalError& error);

}  // namespace quil::signals
