#include "auth/workspace_join.hpp"


#include "auth/backend.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/utf8.hpp"

namespace quil::auth {

void join_workspace_by_domain_best_effort(std::string_view base_url, std::string_view anon_key,
                                          std::string_view access_token, const http::CancelToken& cancel) {
  if (base_url.empty() || anon_key.empty()) return;
  auto log = util::logger("quil::auth");
  auto backend = BackendClient::checked(base_url, std::string(anon_key), std::string(access_token));
  if (!backend) {
    log->warn("[team-domains] join_workspace_by_domain request failed: {}", backend.error());
    return;
  }
  auto client = http::Client::build(30);
  if (!client) {
    log->warn("[team-domains] join_workspace_by_domain request failed: {}", client.error().message());
    return;
  }
  auto request = backend->request("POST", "/rest/v1/rpc/join_workspace_by_domain");
  request.bytes("{}", "application/json");
  auto answer = client->send(request, cancel);
  if (!answer) {
    log->warn("[team-domains] join_workspace_by_domain request failed: {}", answer.error().message());
  } else if (!answer->success()) {
    // The body is read only for a line that will be written.
    if (log->should_log(spdlog::level::warn)) {
      log->warn("[team-domains] join_workspace_by_domain returned non-success: {}: {}",
                http::status_text(answer->status), util::utf8_sanitize(util::utf8_truncate(answer->body, 300)));
    }
  } else {
    log->info("[team-domains] join_workspace_by_domain best-effort call succeeded");
  }
}

void spawn_join_workspace_by_domain(std::string base_url, std::string anon_key, std::string access_token) {
  // A quit cancels the call rather than waiting out its 30 s.
  (void)util::helper_threads().start("quil-ws-join", [base_url = std::move(base_url), anon_key = std::move(anon_key),
                                                      token = std::move(access_token)](std::stop_token stop) {
    http::CancelToken cancel;
    std::stop_callback on_quit(stop, [cancel] { cancel.cancel(); });
    join_workspace_by_domain_best_effort(base_url, anon_key, token, cancel);
  });
}

}  // namespace quil::auth
