#include "integrations/notes_email_commands.hpp"

#include "auth/backend.hpp"
#include "auth/fresh_session.hpp"
#include "db/preference_accessors.hpp"
#include "integrations/notes_email.hpp"
#include "integrations/preference_accessors.hpp"
#include "security/key_manager.hpp"
#include "util/mail_domains.hpp"

namespace quil::integrations {
namespace {

template <class F>
CommandResult notes_email_with_store(db::DbState& state, F&& f) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
  return f(**held);
}

CommandResult notes_email_configured_check(CallContext& c) {
  auto* auth_state = c.try_state<auth::AuthState>();
  auto* client = c.try_state<auth::AuthClientState>();
  auto* keys_state = c.try_state<security::KeyManagerState>();
  if (auth_state != nullptr && auth_state->slot.broken()) return std::unexpected(std::string(kAuthStatePoisoned));
  if (auth_state == nullptr || client == nullptr) return std::unexpected(CommandError{ErrorKind::NotPermitted, "not signed in"});
  auto session = auth::ensure_fresh_session(*auth_state, *client, keys_state, &c.events());
  if (!session) {
    // Still holding a session means its renewal failed, not a sign-out.
    const bool held = auth::snapshot_auth_state(*auth_state).kind != auth::Snapshot::Kind::Nothing;
    // A session the backend would not renew is a refused credential.
    if (held) return std::unexpected(CommandError{ErrorKind::KeyRefused, std::string(kSessionRefreshFailed)});
    return std::unexpected(CommandError{ErrorKind::NotPermitted, "not signed in"});
  }
  std::optional<security::KeyManager> keys;
  if (keys_state != nullptr) {
    if (auto held = keys_state->lock()) keys = **held;
  }
  const std::string base = keys ? auth::resolve_supabase_url(*keys) : std::string();
  const std::string anon = keys ? auth::resolve_supabase_anon(*keys) : std::string();
  auto configured = notes_email_configured(base, anon, session->access_token);
  if (!configured) return std::unexpected(configured.error());
  return OrderedJson(*configured);
}

}  // namespace

namespace cmd {

CommandResult notes_email_enabled_get(db::DbState& state) {
  return notes_email_with_store(state, [](db::Connection& conn) -> CommandResult {
    auto value = integrations::get_notes_email_enabled(conn);
    if (!value) return std::unexpected(value.error());
    return OrderedJson(*value);
  });
}

CommandResult notes_email_enabled_set(db::DbState& state, bool value) {
  return notes_email_with_store(state, [value](db::Connection& conn) -> CommandResult {
    if (auto done = integrations::set_notes_email_enabled(conn, value); !done) return std::unexpected(done.error());
    return OrderedJson();
  });
}

CommandResult notes_email_recipients_get(db::DbState& state) {
  return notes_email_with_store(state, [](db::Connection& conn) -> CommandResult {
    auto value = integrations::get_notes_email_recipients(conn);
    if (!value) return std::unexpected(value.error());
    return OrderedJson(*value);
  });
}

CommandResult notes_email_recipients_set(db::DbState& state, const std::vector<std::string>& values) {
  return notes_email_with_store(state, [&values](db::Connection& conn) -> CommandResult {
    for (const std::string& address : values) {
      if (!util::plausible_email(address)) {
        return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid email address: " + address});
      }
    }
    if (auto done = integrations::set_notes_email_recipients(conn, values); !done) return std::unexpected(done.error());
    return OrderedJson();
  });
}

}  // namespace cmd

void register_notes_email_commands(CommandTable& table) {
  table.at_once("notes_email_enabled_get", kStore, [](CallContext& c) {
    return cmd::notes_email_enabled_get(c.state<db::DbState>());
  });
  table.at_once("notes_email_enabled_set", kStore, [](CallContext& c) {
    return cmd::notes_email_enabled_set(c.state<db::DbState>(), c.arg<bool>("value"));
  });
  table.at_once("notes_email_recipients_get", kStore, [](CallContext& c) {
    return cmd::notes_email_recipients_get(c.state<db::DbState>());
  });
  table.at_once("notes_email_recipients_set", kStore, [](CallContext& c) {
    return cmd::notes_email_recipients_set(c.state<db::DbState>(), c.arg<std::vector<std::string>>("values"));
  });
  // May refresh and store the session.
  table.when_done("notes_email_configured_check", kSecrets, notes_email_configured_check);
}

}  // namespace quil::integrations
