// After a sign-in, the backend adds the user to the team workspaces
// registered for the user's e-mail domain (its stored procedure
// join_workspace_by_domain). Best effort: the sign-in neither waits for it
// nor looks at its outcome, which only reaches the log.
#pragma once

#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::auth {

// One POST {base}/rest/v1/rpc/join_workspace_by_domain with body "{}", the
// public key and the bearer token, on a 30-second client. Does nothing when
// the address or the key is empty, or the address is not safe for the
// token (https, or http on loopback). Logs "[team-domains] ..." lines.
// cancel stops the request.
void join_workspace_by_domain_best_effort(std::string_view base_url, std::string_view anon_key,
                                          std::string_view access_token, const http::CancelToken& cancel = {});

// The same on a helper thread (util::helper_threads), cancelled when the
// helpers stop at shutdown; returns at once.
void spawn_join_workspace_by_domain(std::string base_url, std::string anon_key, std::string access_token);

}  // namespace quil::auth
