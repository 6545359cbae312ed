// Crash reporting: error and crash events sent to a hosted crash-report
// service (Sentry's envelope protocol) by a small client of our own over the
// shared HTTP client. No native minidumps, no traces, no sessions.
//
// Reporting is on exactly when SENTRY_DSN holds a valid destination:
//   <https|http>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>
// Plain http is accepted only for a loopback host. Unset, empty, not UTF-8 or
// invalid: the client runs without a destination and sends nothing.
//
// Every event passes the before-send filter, which strips personal data but
// never drops an event. The destination, its key and event contents are
// never logged.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quil::crash_reporting {

inline constexpr std::string_view kDsnVariable = "SENTRY_DSN";
inline constexpr std::string_view kEnvironment = "production";
inline constexpr double kErrorSampleRate = 1.0;
inline constexpr double kTracesSampleRate = 0.1;  // kept as configured; this client sends no traces
// How long releasing the guard waits for queued events to leave.
inline constexpr std::chrono::milliseconds kShutdownTimeout{2000};

// A parsed destination.
struct Dsn {
  std::string scheme;      // "https", or "http" on a loopback host
  std::string public_key;  // sent as sentry_key
  std::string host;        // host, with ":port" when one is given
  std::string path;        // "" or "/prefix", before the project id
  std::string project_id;  // digits

  // <scheme>://<host><path>/api/<project id>/envelope/
  std::string envelope_url() const;
};

// Parses and checks a destination; errors are fixed texts that never repeat
// the value.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

// "app@<version>": formed once per process, then reused. Thread-safe.
const std::string& release_name();

struct Breadcrumb {
  std::string timestamp;
  std::string category;
  std::string message;
};

struct User {
  std::optional<std::string> id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> ip_address;
  nlohmann::json other = nlohmann::json::object();  // any further fields, kept as given
};

struct ExceptionInfo {
  std::string type;
  std::string value;
};

struct Event {
  std::string event_id;   // 32 lower-case hex digits; filled in when empty
  std::string timestamp;  // RFC 3339; filled in when empty
  std::string level = "error";
  std::string message;
  std::optional<ExceptionInfo> exception;
  std::string release;      // filled in by the client
  std::string environment;  // filled in by the client
  std::vector<Breadcrumb> breadcrumbs;
  nlohmann::json extra = nlohmann::json::object();
  std::optional<User> user;

  // The event in the service's JSON form; empty parts are left out.
  OrderedJson to_json() const;
};

// Removes every breadcrumb, empties extra, and drops the user's email and
// ip_address (id, username and other fields stay). Never drops the event.
Event before_send(Event event);

struct Options {
  std::optional<Dsn> dsn;
  std::string release;
  std::string environment;
  double sample_rate = kErrorSampleRate;
  double traces_sample_rate = kTracesSampleRate;
  std::function<Event(Event)> before_send;
};

// The options of this process: the destination from SENTRY_DSN (absent when
// unusable), release_name(), "production", the two sample rates and
// before_send. Reads the environment; logs nothing.
Options options_from_environment();

class Client;

// A shared handle on the process's client. While any copy lives the client
// stays bound to the process; releasing the last copy sends what is queued
// (waiting at most kShutdownTimeout) and unbinds it.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // True when the client has a destination and sends events.
  bool enabled() const;

 private:
  std::shared_ptr<Client> client_;
};

// Starts the client with options_from_environment() and binds it to the
// process, replacing an earlier binding. Never fails. Call once, on the main
// thread, right after the fatal-error hook is installed; keep the guard
// until the event loop has ended.
Guard init();

// Hands an event to the bound client, which fills in its identity, samples
// it, filters it and queues it for a background sender (at most 30 waiting;
// more are dropped). False when nothing is bound, there is no destination,
// or the event was not queued. Thread-safe.
bool capture_event(Event event);

// For the fatal-error hook: sends a "fatal" event for an uncaught failure at
// once, on the calling thread, waiting at most about two seconds. Returns
// false without waiting when reporting is off or the binding is busy. Never
// throws. Not async-signal-safe.
bool report_crash(std::string_view location, std::string_view message) noexcept;

}  // namespace quil::crash_reporting
