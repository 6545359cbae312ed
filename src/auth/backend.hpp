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

#include "http/backend_client.hpp"
#include "security/key_manager.hpp"

namespace quil::auth {

inline constexpr std::string_view kSupabaseUrlName = "supabase_url";
inline constexpr std::string_view kSupabaseAnonKeyName = "supabase_anon_key";
inline constexpr std::string_view kSupabaseBaseUrlVariable = http::kSupabaseBaseUrlVariable;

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

// The backend's requests are signed by http::BackendClient (the one client
// of the backend, below every feature that talks to it), whose address
// check (backend_endpoint) names QUIL_SUPABASE_BASE_URL.
using http::backend_endpoint;
using http::BackendCall;
using http::BackendClient;

}  // namespace quil::auth
