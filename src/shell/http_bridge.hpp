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
// same, are answered.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/assets.hpp"
#include "shell/core.hpp"

namespace quil::shell {

class HttpBridge {
 public:
  // Listens on 127.0.0.1 with a random free port and a new random secret.
  // Commands answered at once are run on the app's main thread.
  static std::expected<std::unique_ptr<HttpBridge>, std::string> start(App& app, AssetProvider assets);
  virtual ~HttpBridge() = default;
  // "http://127.0.0.1:PORT/#key=SECRET"
  virtual std::string url() const = 0;
  virtual int port() const = 0;
  virtual const std::string& secret() const = 0;
  // Stops listening and ends open event streams; idempotent.
  virtual void stop() = 0;
};

// True when the bridge was asked for: the flag --http-bridge among the
// arguments, or QUIL_HTTP_BRIDGE=1 in the environment.
bool http_bridge_requested(int argc, char** argv);

}  // namespace quil::shell
