// A session whose access token is still good: the one way background work
// (device sync, uploads, the e-mail digest) gets its token.
//
//   if (auto session = auth::ensure_fresh_session(app)) use(session->access_token);
//   else skip: nobody is signed in, or the refresh failed (logged).
//
// A session with more than 60 seconds left is answered as it is, with no
// request. Otherwise one caller at a time (AuthState::refresh_lock) looks at
// the slot again and, when it still needs it, refreshes it through the
// identity service; the callers that waited then find the new session, so
// any number of concurrent callers cause one refresh request. A refreshed
// session replaces the slot's, is written to the secret store under
// "auth_session" and is announced to the pages as kSessionRefreshedEvent.
// A refresh that ends after the slot moved on (a sign-out, a new sign-in,
// a session set by the pages) stores nothing and answers nothing, so a
// signed-out user stays signed out.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "command/command.hpp"
#include "security/key_manager.hpp"

namespace quil {
class EventSink;
}

namespace quil::auth {

inline constexpr std::string_view kSessionRefreshedEvent = "auth://session-refreshed";

// What the slot says now: a copy of a still-valid session, the refresh
// token of one that needs refreshing (with the slot's generation), or
// nothing (empty slot, broken lock).
struct Snapshot {
  enum class Kind { Nothing, Valid, RefreshNeeded };
  Kind kind = Kind::Nothing;
  AuthSession session;  // Valid: the session; RefreshNeeded: the one to refresh
  uint64_t generation = 0;
};
Snapshot snapshot_auth_state(AuthState& state);

// Called with a refreshed session while the slot's lock is held, so that a
// sign-out cannot slip between storing it and persisting it.
using PersistSession = std::function<void(const AuthSession&)>;

// The fresh-session algorithm over explicit parts (see above); events may
// be null. Blocks for up to the identity time-out. Thread-safe.
std::optional<AuthSession> refresh_with_double_check(AuthState& state, AuthClientState& client,
                                                     const PersistSession& persist, EventSink* events);

// The application's fresh session: its AuthState, AuthClientState and
// secret store (security::KeyManagerState), events to its pages (shell::App
// is a CommandHost). Nothing when those states are not registered.
// Thread-safe; never call it while holding the slot's lock.
std::optional<AuthSession> ensure_fresh_session(CommandHost& app);

// The same over the states themselves; keys and events may be null (then
// nothing is persisted or announced).
std::optional<AuthSession> ensure_fresh_session(AuthState& state, AuthClientState& client,
                                                security::KeyManagerState* keys, EventSink* events);

}  // namespace quil::auth
