// The signed-in session: the record, how it is read and written as JSON,
// how the identity service's token answers become one, and the slot that
// holds it while the application runs.
//
// A session is a secret: it is kept in the slot, in the secret store under
// "auth_session" and in the pages' memory, never in quil.db or a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/guarded.hpp"
#include "util/json.hpp"

namespace quil::auth {

// The secret-store name of the durable copy.
inline constexpr std::string_view kSessionSecretName = "auth_session";
// A session with this many seconds or fewer left is refreshed before use.
inline constexpr int64_t kRefreshMarginSecs = 60;

struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;   // "" when the identity service gave none
  int64_t expires_at = 0;  // seconds since 1970-01-01T00:00:00Z, as the service gave it

  bool operator==(const AuthSession&) const = default;
};

// {"access_token","refresh_token","user_id","email","expires_at"} in that
// order; the compact text of this is what the secret store holds.
OrderedJson to_json(const AuthSession& session);
std::string to_json_text(const AuthSession& session);

// Reads a session strictly: an object with all five keys (any order, other
// keys ignored), or an array of the five values in order. A missing or
// repeated key, a text that is not a string, or an expires_at that is not
// an integer within signed 64 bits fails with the reader's text
// ("duplicate field `email` at line 1 column 40"; the expected shape is
// named "struct AuthSession").
std::expected<AuthSession, std::string> read_auth_session(std::string_view text);

// The identity service's token answer.
struct GoTrueUser {
  std::string id;
  std::optional<std::string> email;  // a missing key or null: none
};
struct GoTrueTokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;
  GoTrueUser user;
};

// Reads a whole answer body as a token answer, as strictly as a session:
// all four keys ("access_token", "refresh_token", "expires_at", "user"),
// user an object with at least "id"; a repeated key, a wrong type or an
// expires_at outside signed 64 bits fails. Array forms of four (answer) and
// two (user) values are accepted too.
std::expected<GoTrueTokenResponse, std::string> read_token_response(std::string_view body);

// Tokens copied, user_id from the user's id, email from the user's email
// (or ""), expires_at unchanged; no clock is read.
AuthSession to_session(GoTrueTokenResponse answer);

// Seconds since 1970-01-01T00:00:00Z, whole (the system clock by default).
using SecondsClock = std::function<int64_t()>;
int64_t system_seconds();

// What the slot holds. The generation moves on at every sign-in, every
// session given by the pages and every sign-out, so a refresh that was
// started for one session can tell that the slot moved on meanwhile and
// leave the newer state alone.
struct SessionSlot {
  std::optional<AuthSession> session;
  uint64_t generation = 0;
};

// Managed state: the running application's session. The slot's lock is
// held only to copy, replace or clear it (and, for a refresh, to persist
// what it stores: see fresh_session.hpp), never across a network request.
// refresh_lock admits one session refresh at a time in the process; it is
// always taken before the slot's lock.
struct AuthState {
  explicit AuthState(SecondsClock clock = system_seconds) : now(std::move(clock)) {}

  SecondsClock now;
  util::Guarded<SessionSlot> slot;
  std::mutex refresh_lock;
};

// Puts a session in the slot (nullopt clears it) and moves the generation
// on. Error: the lock's text ("poisoned lock: another task failed inside").
std::expected<void, std::string> replace_session(AuthState& state, std::optional<AuthSession> session);

// True when the session is still good for more than kRefreshMarginSecs at now.
inline bool still_valid(const AuthSession& session, int64_t now) {
  return now + kRefreshMarginSecs < session.expires_at;
}

}  // namespace quil::auth
