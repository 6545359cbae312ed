#include "auth/commands.hpp"

#include <optional>
#include <string>

#include "audit/audit.hpp"
#include "auth/fresh_session.hpp"
#include "auth/google_sign_in.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "auth/workspace_join.hpp"
#include "db/change_journal.hpp"
#include "db/db.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/meeting_owner.hpp"
#include "pal/platform.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::auth {
namespace {

std::shared_ptr<spdlog::logger> account_log() { return util::logger("quil::auth"); }

const std::string kPoisoned = util::LockError{}.message();

CommandResult session_or_null(const std::optional<AuthSession>& session) {
  return session ? CommandResult(to_json(*session)) : CommandResult(OrderedJson(nullptr));
}

AuthState& session_state(const CallContext& c) { return c.state<AuthState>("sessionState"); }
AuthClientState& client_state(const CallContext& c) { return c.state<AuthClientState>("client"); }
security::KeyManagerState& keychain(const CallContext& c) { return c.state<security::KeyManagerState>("keychain"); }

// The page's `session` argument, read as strictly as the stored copy.
AuthSession session_arg(const CallContext& c) {
  return c.arg_with("session", [](const nlohmann::json& value) { return read_auth_session(value.dump()); });
}

// -- session slot and durable copy

CommandResult get_session(AuthState& state) {
  auto held = state.slot.lock();
  if (!held) return std::unexpected(kPoisoned);
  return session_or_null((*held)->session);
}

CommandResult set_session(AuthState& state, AuthSession session) {
  if (auto done = replace_session(state, std::move(session)); !done) return std::unexpected(done.error());
  return nullptr;
}

CommandResult persist_session_durable(security::KeyManagerState& keys, const AuthSession& session) {
  auto held = keys.lock();
  if (!held) return std::unexpected(kPoisoned);
  if (auto stored = (*held)->set_key(kSessionSecretName, to_json_text(session)); !stored) {
    return std::unexpected(stored.error());
  }
  return nullptr;
}

CommandResult load_session_durable(security::KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return std::unexpected(kPoisoned);
  auto stored = (*held)->get_key(kSessionSecretName);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return nullptr;
  auto session = read_auth_session(**stored);
  if (session) return to_json(*session);
  account_log()->warn("load_session_durable: corrupt Keychain entry — clearing");
  (void)(*held)->delete_key(kSessionSecretName);
  return nullptr;
}

CommandResult clear_session_durable(security::KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return std::unexpected(kPoisoned);
  if (auto removed = (*held)->delete_key(kSessionSecretName); !removed) return std::unexpected(removed.error());
  return nullptr;
}

CommandResult initialize_user(db::DbState& db, std::string_view user_id, std::string_view email) {
  auto held = db.lock();
  if (!held) return std::unexpected(kPoisoned);
  db::Connection& conn = **held;
  if (auto added = meetings::ensure_user_row(conn, user_id, email); !added) {
    return std::unexpected("Failed to initialize user: " + added.error().message());
  }
  if (db::journal_enabled(conn)) {
    if (auto claimed = meetings::claim_unowned_meetings(conn, user_id); !claimed) {
      account_log()->warn("device sync: meeting user_id backfill failed: {}", claimed.error().message());
    }
  }
  return nullptr;
}

CommandResult refresh_session(const CallContext& c, AuthState& state) {
  {
    auto held = state.slot.lock();
    if (!held) return std::unexpected(kPoisoned);
    if (!(*held)->session) return std::unexpected(CommandError{ErrorKind::NotPermitted, "no session to refresh"});
  }
  auto fresh = ensure_fresh_session(state, client_state(c), c.try_state<security::KeyManagerState>(), &c.events());
  if (!fresh) return std::unexpected("session refresh failed");
  return to_json(*fresh);
}

// -- identity service

void audit(db::DbState& db, std::string_view user_id, audit::AuditAction action, std::string_view what) {
  auto held = db.lock();
  if (!held) return;  // a broken store loses the record, not the sign-in
  if (auto done = audit::log_audit(**held, user_id, action, "auth", "session", std::nullopt); !done) {
    account_log()->warn("audit log failed for {}: {}", what, done.error());
  }
}

// The session the identity service answered, put in the slot.
CommandResult adopt(AuthState& state, std::expected<AuthSession, CommandError> session) {
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto done = replace_session(state, *session); !done) return std::unexpected(done.error());
  return to_json(*session);
}

CommandResult sign_in(AuthClientState& client, AuthState& state, db::DbState& db, std::string_view email,
                      std::string_view password) {
  auto identity = copy_client(client);
  if (!identity) return std::unexpected(identity.error());
  auto session = identity->sign_in_email(email, password);
  auto answer = adopt(state, session);
  if (answer) {
    audit(db, session->user_id, audit::AuditAction::Login, "login");
    spawn_join_workspace_by_domain(identity->base_url(), identity->anon_key(), session->access_token);
  }
  return answer;
}

CommandResult sign_up(AuthClientState& client, AuthState& state, std::string_view email, std::string_view password) {
  auto identity = copy_client(client);
  if (!identity) return std::unexpected(identity.error());
  return adopt(state, identity->sign_up_email(email, password));
}

CommandResult request_password_reset(AuthClientState& client, std::string_view email) {
  auto identity = copy_client(client);
  if (!identity) return std::unexpected(identity.error());
  if (auto sent = identity->send_password_reset(email); !sent) return std::unexpected(sent.error());
  return nullptr;
}

CommandResult confirm_password_reset(AuthClientState& client, AuthState& state, std::string_view email,
                                     std::string_view token, std::string_view new_password) {
  auto identity = copy_client(client);
  if (!identity) return std::unexpected(identity.error());
  return adopt(state, identity->reset_password_with_otp(email, token, new_password));
}

// Signing out never depends on the network: the local session goes first.
CommandResult sign_out(AuthClientState& client, AuthState& state, security::KeyManagerState& keys,
                       db::DbState& db) {
  std::optional<AuthSession> ended;
  {
    auto held = state.slot.lock();
    if (!held) return std::unexpected(kPoisoned);
    ended = std::exchange((*held)->session, std::nullopt);
    ++(*held)->generation;
  }
  if (auto held = keys.lock()) {
    if (auto removed = (*held)->delete_key(kSessionSecretName); !removed) {
      account_log()->warn("sign_out: the stored session was not removed: {}", removed.error());
    }
  }
  if (!ended) return std::unexpected(CommandError{ErrorKind::NotPermitted, "not signed in"});
  audit(db, ended->user_id, audit::AuditAction::Logout, "logout");
  auto identity = copy_client(client);
  auto told = identity ? identity->sign_out(ended->access_token) : std::expected<void, CommandError>(
                                                                       std::unexpected(identity.error()));
  if (!told) account_log()->warn("sign_out: signed out here; the identity service was not told: {}", told.error().text());
  return nullptr;
}

}  // namespace

namespace {

// The session: reading, setting, keeping it across restarts, the user row.
void register_auth_session_commands(CommandTable& table) {
  table.at_once("get_session", kSecrets, [](CallContext& c) { return get_session(session_state(c)); });
  table.at_once("set_session", kSecrets, [](CallContext& c) {
    auto& state = session_state(c);
    return set_session(state, session_arg(c));
  });
  table.at_once("persist_session_durable", kSecrets, [](CallContext& c) {
    auto& keys = keychain(c);
    return persist_session_durable(keys, session_arg(c));
  });
  table.at_once("load_session_durable", kSecrets, [](CallContext& c) { return load_session_durable(keychain(c)); });
  table.at_once("clear_session_durable", kSecrets, [](CallContext& c) { return clear_session_durable(keychain(c)); });
  table.at_once("initialize_user", kStore, [](CallContext& c) {
    auto& db = c.state<db::DbState>("db");
    auto [user_id, email] = c.args<std::string, std::string>("userId", "email");
    return initialize_user(db, user_id, email);
  });
}

// Signing in, up and out, and the password reset.
void register_sign_in_commands(CommandTable& table) {
  table.when_done("refresh_session", kSecrets, [](CallContext& c) {
    auto& state = session_state(c);
    return refresh_session(c, state);
  });

  table.when_done("sign_in", kSecrets | kAudit, [](CallContext& c) {
    auto& client = client_state(c);
    auto& state = session_state(c);
    auto& db = c.state<db::DbState>("db");
    auto [email, password] = c.args<std::string, std::string>("email", "password");
    return sign_in(client, state, db, email, password);
  });
  table.when_done("sign_up", kSecrets, [](CallContext& c) {
    auto& client = client_state(c);
    auto& state = session_state(c);
    auto [email, password] = c.args<std::string, std::string>("email", "password");
    return sign_up(client, state, email, password);
  });
  table.when_done("request_password_reset", kSecrets, [](CallContext& c) {
    auto& client = client_state(c);
    return request_password_reset(client, c.arg<std::string>("email"));
  });
  table.when_done("confirm_password_reset", kSecrets, [](CallContext& c) {
    auto& client = client_state(c);
    auto& state = session_state(c);
    auto [email, token, password] = c.args<std::string, std::string, std::string>("email", "token", "newPassword");
    return confirm_password_reset(client, state, email, token, password);
  });
  // Waits up to five minutes for the browser: it runs by itself.
  table.when_done("sign_in_with_google", kSecrets, [](CallContext& c) -> CommandResult {
    auto& client = client_state(c);
    auto& state = session_state(c);
    auto& platform = c.state<pal::Platform>("platform");
    if (!platform.launcher) return std::unexpected("failed to open browser: no browser launcher");
    auto* settings = c.try_state<GoogleSignInSettings>();
    auto session = sign_in_with_google(client, state, *platform.launcher, settings ? *settings : GoogleSignInSettings{});
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto identity = copy_client(client)) {
      spawn_join_workspace_by_domain(identity->base_url(), identity->anon_key(), session->access_token);
    }
    return to_json(*session);
  });
  table.when_done("sign_out", kSecrets | kAudit, [](CallContext& c) {
    auto& client = client_state(c);
    auto& state = session_state(c);
    auto& keys = keychain(c);
    auto& db = c.state<db::DbState>("db");
    return sign_out(client, state, keys, db);
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_auth_session_commands(table);
  register_sign_in_commands(table);
}

}  // namespace quil::auth
