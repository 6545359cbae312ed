// Requests to the makers' hosted backend, signed the one way the backend
// takes them: the public (anonymous) key as "apikey" on every request, and
// the signed-in user's access token as "Authorization: Bearer <token>" on a
// request made on their behalf. Where the backend's address and key come
// from (the secret store, QUIL_SUPABASE_BASE_URL) is the sign-in's business
// (auth/backend.hpp); this layer only refuses to send credentials to an
// address that is not safe for them. Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::http {

// The variable that points the whole process at another backend (a
// loopback fake in tests); the address checks name it, never the value.
inline constexpr std::string_view kSupabaseBaseUrlVariable = "QUIL_SUPABASE_BASE_URL";

// base (QUIL_SUPABASE_BASE_URL, when set, wins) with every trailing "/"
// removed, followed by path ("/rest/v1/..."), once the address is known to
// be safe for credentials: https, or http on a loopback address. Errors
// (naming QUIL_SUPABASE_BASE_URL, never the value): "... is not a valid
// URL", "... must be an https URL, or an http URL on a loopback address".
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

// The backend as one operation talks to it: its address, its public key and
// the access token of the user a request is made for. Every request to the
// backend is signed here.
class BackendClient {
 public:
  // base_url as checked by backend_endpoint, without trailing "/".
  BackendClient(std::string base_url, std::string anon_key, std::optional<std::string> access_token = std::nullopt);
  // The address checked first (backend_endpoint's errors).
  static std::expected<BackendClient, std::string> checked(std::string_view base, std::string anon_key,
                                                           std::optional<std::string> access_token = std::nullopt);

  const std::string& base_url() const { return base_url_; }

  // method to base_url + target, signed; nothing else set.
  Request request(std::string method, std::string_view target) const;
  // The same headers on a request built elsewhere (its address already the backend's).
  Request sign(Request request) const;
  // The call through the shared client of its time-out. Blocks for up to
  // that time-out; any status is a reply.
  std::expected<Response, Error> send(const BackendCall& call) const;

 private:
  std::string base_url_;
  std::string anon_key_;
  std::optional<std::string> access_token_;
};

}  // namespace quil::http
