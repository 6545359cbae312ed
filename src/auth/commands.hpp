// The account's page commands.
//
// The session slot (AuthState) and the identity client (AuthClientState)
// are managed states registered at start-up; the durable copy of the
// session is the secret-store entry "auth_session" (through
// security::KeyManagerState). A broken lock of any of them answers
// "poisoned lock: another task failed inside".
//
// Session slot and durable copy (answered at once):
//   get_session {}                  the session, or null
//   set_session {session}           null; the slot holds the session given
//   persist_session_durable {session}  null; the secret store holds it
//   load_session_durable {}         the stored session, or null; a stored
//                                   value that is no session is removed
//                                   (warning "load_session_durable: corrupt
//                                   Keychain entry — clearing") and answers null
//   clear_session_durable {}        null; the entry is removed
//   initialize_user {userId, email} null; a users row for the id unless one
//                                   exists ("Failed to initialize user: <db
//                                   error>"), and with device sync on, every
//                                   meeting without an owner given to the user
//   refresh_session {}              the fresh session (fresh_session.hpp):
//                                   "no session to refresh", "session refresh failed"
//
// Identity service (run by themselves on the task runtime; error texts in
// supabase.hpp; nothing stored on failure):
//   sign_in {email, password}       the new session, put in the slot; a
//                                   "login" audit record
//   sign_up {email, password}       the new session, put in the slot
//   request_password_reset {email}  null; the service e-mails a code
//   confirm_password_reset {email, token, newPassword}
//                                   the verified session, put in the slot,
//                                   once the new password is accepted
//   sign_out {}                     null. The slot and the durable copy are
//                                   cleared first, whatever follows; then a
//                                   "logout" audit record, and the service is
//                                   told best-effort (a failure is a warning
//                                   only, so signing out works offline).
//                                   "not signed in" when the slot was empty.
//   sign_in_with_google {}          google_sign_in.hpp
#pragma once

#include "command/command.hpp"

namespace quil::auth {

void register_commands(CommandTable& table);

}  // namespace quil::auth
