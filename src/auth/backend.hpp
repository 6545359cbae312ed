// The makers' hosted backend: where it lives and the public (anonymous) key
// every request to it carries.
//
// Both are settings. A deployment puts them in the secret store under
// "supabase_url" and "supabase_anon_key" (or the SUPABASE_URL and
// SUPABASE_ANON_KEY variables the store also reads); without them the
// built-in defaults below apply. Both defaults are empty: no address or key
// is compiled into the program, so an installation that was never given
// them sends nothing to the backend. QUIL_SUPABASE_BASE_URL overrides the address
// for the whole process, so the program can run against a loopback fake.
//
// Neither lookup fails and neither caches: every call asks the secret store
// again (which keeps its own cache). Thread-safe. Values never reach a log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "security/key_manager.hpp"

namespace quil::auth {

inline constexpr std::string_view kSupabaseUrlName = "supabase_url";
inline constexpr std::string_view kSupabaseAnonKeyName = "supabase_anon_key";
inline constexpr std::string_view kSupabaseBaseUrlVariable = "QUIL_SUPABASE_BASE_URL";

// Built-in defaults, used when the secret store holds no non-blank value.
inline constexpr std::string_view kDefaultSupabaseUrl = "";
inline constexpr std::string_view kDefaultSupabaseAnonKey = "";

// The backend's base address: QUIL_SUPABASE_BASE_URL when set and not empty;
// otherwise the stored "supabase_url" exactly as stored (it may end in "/")
// when it is not blank after trimming; otherwise kDefaultSupabaseUrl (empty).
// A failed secret-store read counts as nothing stored.
std::string resolve_supabase_url(const security::KeyManager& keys);

// The backend's public key: the stored "supabase_anon_key" when it is not
// blank after trimming, otherwise kDefaultSupabaseAnonKey (empty).
std::string resolve_supabase_anon(const security::KeyManager& keys);

// base (normally resolve_supabase_url's answer; QUIL_SUPABASE_BASE_URL, when
// set, wins here too) with every trailing "/" removed, followed by path ("/rest/v1/..."),
// once the address is known to be safe for credentials: https, or http on a
// loopback address. Errors (naming QUIL_SUPABASE_BASE_URL, never the value):
// "... is not a valid URL", "... must be an https URL, or an http URL on a
// loopback address".
std::expected<std::string, std::string> backend_endpoint(std::string_view base, std::string_view path);

// One backend request. target is the path with its query ("/rest/v1/
// shared_meetings?on_conflict=id"); values in the query must already be
// percent-encoded. A body is sent as is with Content-Type
// application/json; prefer empty means no Prefer header.
struct BackendCall {
  std::string method = "GET";
  std::string target;
  std::optional<std::string> json_body;
  std::string_view prefer;
  // The shared client's time-out; long reads (a page of signals) ask for more.
  uint64_t timeout_secs = 30;
};

// The backend as one operation talks to it: its address, the public key
// every request carries as "apikey", and the access token of the signed-in
// user that a request on their behalf carries as "Authorization: Bearer
// <token>". Every request to the backend is signed here. A plain value;
// safe from any thread.
class BackendClient {
 public:
  // base_url as checked by backend_endpoint, without trailing "/".
  BackendClient(std::string base_url, std::string anon_key, std::optional<std::string> access_token = std::nullopt);
  // The address checked first (backend_endpoint's errors, naming
  // QUIL_SUPABASE_BASE_URL, never the value).
  static std::expected<BackendClient, std::string> checked(std::string_view base, std::string anon_key,
                                                           std::optional<std::string> access_token = std::nullopt);

  const std::string& base_url() const { return base_url_; }

  // method to base_url + target, signed; nothing else set.
  http::Request request(std::string method, std::string_view target) const;
  // The same headers on a request built elsewhere (its address already the backend's).
  http::Request sign(http::Request request) const;
  // The call through the shared client of its time-out. Blocks for up to
  // that time-out; any status is a reply.
  std::expected<http::Response, http::Error> send(const BackendCall& call) const;

 private:
  std::string base_url_;
  std::string anon_key_;
  std::optional<std::string> access_token_;
};

}  // namespace quil::auth
