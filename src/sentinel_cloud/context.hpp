// What every request of the cloud workspace commands shares: the context of
// one call (the team sharing's cloud context, so teams and the Sentinel
// speak to the backend alike), how a call is sent and checked, and how its
// failures read.
//
// A call refreshes the session first when its token is about to lapse
// (auth::ensure_fresh_session), then copies the session (the slot's lock is
// held only for the copy). Its failures, each one text:
//   "not authenticated — sign in first"         nobody is signed in
//   "poisoned lock: another task failed inside"  the session slot is broken
//   "SUPABASE_ANON_KEY not configured"           no backend address or key
//   "<label> req: <client's text>"               no answer came
//   "<label> <status line>: <first 250 characters of the body>"
//   "<label> parse: <reader's text>"             the answer does not decode
// The token and the public key never appear in a text or a log line.
// Every function blocks for up to the client's time-out and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "team_share/cloud.hpp"

namespace quil::sentinel_cloud {

using SentinelCloudCtx = team_share::CloudCtx;

inline constexpr std::string_view kNotAuthenticated = "not authenticated — sign in first";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kAnonKeyMissing = "SUPABASE_ANON_KEY not configured";
// How much of a refused answer's body the commands quote.
inline constexpr size_t kErrBodyChars = 250;

// The call's context from the application's session slot and secret store
// (CallContext's managed state), after a refresh when one is due.
std::expected<SentinelCloudCtx, CommandError> resolve_ctx(CallContext& c);

// The same over explicit states, with no refresh; for the pull and tests.
std::expected<SentinelCloudCtx, CommandError> resolve_ctx(auth::AuthState& auth, const security::KeyManager& keys);

// A copy of the secret store, its lock held only for the copy; the lock's
// text when it is broken.
std::expected<security::KeyManager, CommandError> copy_keys(security::KeyManagerState& keys);

// "<status line>: <first 250 characters of the body>".
std::string err_body(const http::Response& reply);

// Sends call and checks its status: the reply of a status 200..299, or the
// "<label> req: ..." / "<label> <err_body>" text.
std::expected<http::Response, CommandError> send_checked(const SentinelCloudCtx& ctx, std::string_view label,
                                                         const team_share::BackendCall& call);

// body decoded as JSON (a key given twice refused); "<label> parse: ..."
// when it is not.
std::expected<nlohmann::json, CommandError> decode(std::string_view label, std::string_view body);
// "<label> parse: <detail>".
CommandError parse_failure(std::string_view label, std::string_view detail);

// The compact body of a server function: every member a JSON string, keys
// in ascending byte order.
std::string function_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace quil::sentinel_cloud
