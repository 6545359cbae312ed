#include "auth/fresh_session.hpp"

#include "command/events.hpp"
#include "util/log.hpp"

namespace quil::auth {
namespace {

std::shared_ptr<spdlog::logger> refresh_log() { return util::logger("quil::auth"); }

}  // namespace

Snapshot snapshot_auth_state(AuthState& state) {
  auto held = state.slot.lock();
  if (!held || !(*held)->session) return {};
  const AuthSession& session = *(*held)->session;
  auto kind = still_valid(session, state.now()) ? Snapshot::Kind::Valid : Snapshot::Kind::RefreshNeeded;
  return Snapshot{kind, session, (*held)->generation};
}

std::optional<AuthSession> refresh_with_double_check(AuthState& state, AuthClientState& client,
                                                     const PersistSession& persist, EventSink* events) {
  if (auto first = snapshot_auth_state(state); first.kind == Snapshot::Kind::Valid) return first.session;
  std::lock_guard single_flight(state.refresh_lock);
  auto second = snapshot_auth_state(state);
  if (second.kind == Snapshot::Kind::Valid) return second.session;
  if (second.kind == Snapshot::Kind::Nothing) return std::nullopt;

  auto identity = copy_client(client);
  if (!identity) return std::nullopt;
  auto refreshed = identity->refresh_session(second.session.refresh_token);
  if (!refreshed) {
    refresh_log()->warn("ensure_fresh_session: refresh failed: {}", refreshed.error().text());
    return std::nullopt;
  }
  {
    auto held = state.slot.lock();
    if (!held) return *refreshed;  // nothing stored, the new session still answered
    if ((*held)->generation != second.generation) {
      refresh_log()->info("ensure_fresh_session: the session changed during the refresh; its result is dropped");
      return std::nullopt;
    }
    (*held)->session = *refreshed;
    if (persist) persist(*refreshed);
  }
  if (events != nullptr) events->emit(std::string(kSessionRefreshedEvent), to_json(*refreshed));
  return *refreshed;
}

std::optional<AuthSession> ensure_fresh_session(AuthState& state, AuthClientState& client,
                                                security::KeyManagerState* keychain, EventSink* events) {
  std::optional<security::KeyManager> keys;
  if (keychain != nullptr) {
    if (auto held = keychain->lock()) keys = **held;
  }
  PersistSession persist = [&keys](const AuthSession& session) {
    if (!keys) return;
    if (auto stored = keys->set_key(kSessionSecretName, to_json_text(session)); !stored) {
      refresh_log()->warn("ensure_fresh_session: keychain persist failed: {}", stored.error());
    }
  };
  return refresh_with_double_check(state, client, persist, events);
}

std::optional<AuthSession> ensure_fresh_session(CommandHost& app) {
  auto* state = app.states().find<AuthState>();
  auto* client = app.states().find<AuthClientState>();
  if (state == nullptr || client == nullptr) return std::nullopt;
  return ensure_fresh_session(*state, *client, app.states().find<security::KeyManagerState>(), &app.events());
}

}  // namespace quil::auth
