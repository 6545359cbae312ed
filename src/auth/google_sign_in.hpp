// Signing in with Google through the identity service: the system browser
// opens the service's authorize page, the service runs Google's consent and
// sends the browser back to a one-shot loopback listener with a code, and
// the code is exchanged for a session with the PKCE verifier.
//
// The redirect address given to the service carries a random `state`; the
// listener (http/oauth_loopback.hpp) answers any request without that exact
// state with a 400 page and goes on waiting, drops a connection that stays
// silent for 2 s, and gives up after 5 minutes, freeing the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "pal/launcher.hpp"

namespace quil::auth {

// Where the callback is awaited and for how long. The port is fixed, as the
// identity service only sends browsers back to addresses it knows.
struct GoogleSignInSettings {
  uint16_t port = 19285;
  std::chrono::milliseconds wait{300'000};
};

// The whole attempt: bind, open the browser with launcher, wait, exchange,
// and put the session in the slot. Blocks for up to settings.wait.
// Errors: the lock's text for a broken state; the address's error when no
// usable backend address is set (nothing is opened); "OAuth callback
// server failed to bind port <port>: <why>"; "failed to open browser:
// <why>"; "Supabase OAuth timed out (5 minutes)"; "Google sign-in failed:
// <the service's error>"; "OAuth callback accept error: <why>"; the code
// exchange's errors with their kinds (supabase.hpp). The address's error is
// NotConfigured; the others have no kind. The slot changes only on success.
std::expected<AuthSession, CommandError> sign_in_with_google(AuthClientState& client, AuthState& state,
                                                            pal::Launcher& launcher,
                                                            const GoogleSignInSettings& settings = {});

}  // namespace quil::auth
