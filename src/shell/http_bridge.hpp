// HttpBridge: the pages and commands over loopback HTTP, for tests and
// automation only (`--http-bridge`, QUIL_HTTP_BRIDGE=1, `quil --headless`).
//
// Wire protocol (the page-side script ui/quil-api.js speaks it):
//   GET  /<asset path>             the embedded pages, with the CSP header
//   POST /__quil/invoke            header X-Quil-Key: <secret>
//        body {"cmd": "...", "args": {...}, "window": "<label>"}
//        answer 200 {"ok":true,"value":<json>} | {"ok":false,"error":"<text>"}
//   GET  /__quil/events?key=<secret>&label=<window label>
//        server-sent events; each message's data is
//        {"event":"<name>","payload":<json>} (events sent to another window
//        are not delivered to this stream)
// Only 127.0.0.1 peers, with the per-launch secret, a Host of
// 127.0.0.1:<port> or localhost:<port>, and (when present) an Origin of the
// same, are answered: a wrong peer, Host or Origin gets 403, a missing or
// wrong key 401, a body that is not a JSON object with a string "cmd" 400,
// all with {"ok":false,"error":"<text>"}. An unknown command is the
// command's rejection (200). A call cut short by stop() gets 503.
// Event streams start with the comment ": ready" and carry the comment
// ": heartbeat" every 15 seconds. A stream ends as soon as its reader closes
// the connection (a page that navigates away or closes), so streams left
// behind never hold on to the bridge's connection threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "shell/assets.hpp"
#include "shell/core.hpp"

namespace quil::shell {

class HttpBridge {
 public:
  static constexpr std::chrono::milliseconds kDefaultHeartbeat{15000};

  // Listens on 127.0.0.1 with a random free port and a new random secret,
  // and returns once connections are taken. Commands answered at once are
  // run on the app's main thread; the pages are served with
  // content_security_policy().
  static std::expected<std::unique_ptr<HttpBridge>, std::string> start(App& app, AssetProvider assets) {
    return start(app, std::move(assets), std::string(content_security_policy()));
  }
  // The same with the policy given (tests and benchmarks serve their own
  // pages) and, for tests, the time between heartbeats.
  static std::expected<std::unique_ptr<HttpBridge>, std::string> start(
      App& app, AssetProvider assets, std::string content_security_policy,
      std::chrono::milliseconds heartbeat = kDefaultHeartbeat);
  virtual ~HttpBridge() = default;
  // "http://127.0.0.1:PORT/#key=SECRET"
  virtual std::string url() const = 0;
  virtual int port() const = 0;
  virtual const std::string& secret() const = 0;
  // Stops listening, ends open event streams and answers calls still
  // waiting for the main thread with an error; idempotent. Returns once
  // every connection is closed.
  virtual void stop() = 0;
};

// True when the bridge was asked for: the flag --http-bridge among the
// arguments, or QUIL_HTTP_BRIDGE=1 in the environment.
bool http_bridge_requested(int argc, char** argv);

}  // namespace quil::shell
