// What every team operation shares when it talks to the hosted backend: the
// cloud context of one operation, how a request is addressed and signed,
// and how its failures are worded.
//
// Requests go to the backend's base address plus "/rest/v1/<table>",
// "/rest/v1/rpc/<procedure>" or "/functions/v1/<function>", through the
// shared 30-second client, with "apikey" (the public key) and
// "Authorization: Bearer <access token>"; "Content-Type: application/json"
// only with a body, and a Prefer value by kind of write. A status of 200 to
// 299 is success; nothing is retried, and nothing here logs.
//
// Error texts of an operation are its Japanese phrase plus
//   ": <client's failure>"        when no reply came (transport_failure)
//   " (<err_body of the reply>)"  for a status outside 200..299 (status_failure)
// The access token never appears in a URL, an error text or a log line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/backend.hpp"
#include "auth/session.hpp"
#include "command/command.hpp"
#include "db/db.hpp"
#include "http/client.hpp"
#include "security/key_manager.hpp"

namespace quil::team_share {

// The cloud context of one operation: copies taken when the operation
// starts, used for its requests and dropped with it. Never cached, never
// refreshed: an expired token shows up as the backend's 401.
struct CloudCtx {
  std::string base_url;  // the backend's address, without trailing "/"
  std::string anon_key;
  std::string access_token;  // as AuthState holds it
  std::string user_id;       // the acting user: owner_user_id of shared rows
  std::string email;
};

// The application's states a team operation borrows: the shared store
// connection (locked only around local reads and writes, never across a
// request), the session slot and the secret store (the backend's address
// and key).
struct TeamStates {
  db::DbState& db;
  auth::AuthState& auth;
  security::KeyManager keys;
};

// The states from the application's managed state; nullopt when one is not
// registered or the secret store's lock is broken. Thread-safe.
std::optional<TeamStates> team_states(CommandHost& app);

// Error texts of resolve_ctx.
inline constexpr std::string_view kSignInRequired = "サインインが必要です";
inline constexpr std::string_view kBackendNotConfigured = "Supabase が設定されていません";

// Copies the signed-in session out of auth (its lock held only for the
// copy) and resolves the backend's address and public key from keys.
// Errors: "認証情報のロックに失敗: <lock's text>", kSignInRequired,
// kBackendNotConfigured (address or key empty), and the address check's
// text when the address would carry the token in clear text to another
// machine (neither https nor http on a loopback address). Thread-safe.
// The kind: no session NotPermitted, no backend or an unusable address
// NotConfigured.
std::expected<CloudCtx, CommandError> resolve_ctx(auth::AuthState& auth, const security::KeyManager& keys);

// "<status> <reason>: <first 300 characters of the body>", e.g. "404 Not
// Found: {...}"; an empty body leaves "404 Not Found: ". Invalid UTF-8 in
// the body becomes U+FFFD. Never fails.
std::string err_body(const http::Response& reply);
// The same keeping at most max_chars characters of the body.
std::string err_body(const http::Response& reply, size_t max_chars);

// text for a query value: every UTF-8 byte other than A-Z a-z 0-9 - . _ ~
// as %XX (upper-case hex); a blank is %20, never "+".
std::string urlencoded(std::string_view text);

// The Prefer values by kind of request.
inline constexpr std::string_view kPreferUpsert = "resolution=merge-duplicates,return=minimal";
inline constexpr std::string_view kPreferRepresentation = "return=representation";
inline constexpr std::string_view kPreferMinimal = "return=minimal";

// One backend request (auth/backend.hpp); values in the target's query go
// through urlencoded.
using BackendCall = auth::BackendCall;

// Sends the call as the context's user (auth::BackendClient). Blocks for up
// to the time-out; any status is a reply. Thread-safe.
std::expected<http::Response, http::Error> send(const CloudCtx& ctx, const BackendCall& call);

// "<phrase>: <client's failure>", of the client's kind (http::error_kind).
CommandError transport_failure(std::string_view phrase, const http::Error& error);
// "<phrase> (<err_body>)", of the status's kind (http::status_kind).
CommandError status_failure(std::string_view phrase, const http::Response& reply);

// The current UTC time for backend rows: RFC 3339, "+00:00", a fraction of
// 0, 3, 6 or 9 digits.
std::string backend_now();

}  // namespace quil::team_share
