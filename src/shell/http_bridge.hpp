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
// the connection (a page that navigates away or closes).
//
// Any local program can reach the port, so every connection is bounded
// (see BridgeLimits). A request head of more bytes or fields than allowed
// gets 431 "request header too large"; a body over the limit, or any body
// but a call's, 413 "request body too large"; a malformed request 400 "bad
// request"; a method the path does not take 405 "method not allowed"; each
// of these ends the connection. A connection that sends nothing in time, or
// whose request does not arrive whole in time, is closed without an answer. Past the per-peer
// or the total connection cap, the oldest connection still waiting for a
// request head is closed to make room (when there is none, the new one is
// closed). An event stream whose reader falls behind by more than its queue
// holds is ended. One I/O thread serves every connection: no thread waits
// on a socket, a command or an idle stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "shell/assets.hpp"
#include "shell/core.hpp"

namespace quil::shell {

// What one connection may take and how long it may keep the bridge
// waiting. The defaults are the product's; tests shorten them.
struct BridgeLimits {
  // An event stream with nothing to send carries ": heartbeat" this often.
  std::chrono::milliseconds heartbeat{15000};
  // A new connection's first byte must arrive within this.
  std::chrono::milliseconds first_byte{5000};
  // A kept-alive connection may stay quiet this long between requests.
  std::chrono::milliseconds keep_alive{30000};
  // A whole request, head and body, from its first byte.
  std::chrono::milliseconds request{10000};
  // Each answer and each write to an event stream.
  std::chrono::milliseconds write{10000};
  size_t header_bytes = 16 * 1024;  // request line and fields
  size_t header_fields = 100;
  size_t body_bytes = 8 * 1024 * 1024;
  size_t connections_per_peer = 64;
  size_t connections = 256;
  // Events waiting for a stream's reader, by count and by bytes (one event
  // larger than the byte bound still goes to an empty queue).
  size_t stream_queue_events = 4096;
  size_t stream_queue_bytes = 1024 * 1024;
};

class HttpBridge {
 public:
  // Listens on 127.0.0.1 with a random free port and a new random secret,
  // and returns once connections are taken. Calls go where App::dispatch
  // places them (window commands on the app's main thread); the pages are
  // served with content_security_policy().
  static std::expected<std::unique_ptr<HttpBridge>, std::string> start(App& app, AssetProvider assets) {
    return start(app, std::move(assets), std::string(content_security_policy()));
  }
  // The same with the policy given (tests and benchmarks serve their own
  // pages) and, for tests, other limits or just another heartbeat.
  static std::expected<std::unique_ptr<HttpBridge>, std::string> start(App& app, AssetProvider assets,
                                                                       std::string content_security_policy,
                                                                       BridgeLimits limits = {});
  static std::expected<std::unique_ptr<HttpBridge>, std::string> start(App& app, AssetProvider assets,
                                                                       std::string content_security_policy,
                                                                       std::chrono::milliseconds heartbeat) {
    BridgeLimits limits;
    limits.heartbeat = heartbeat;
    return start(app, std::move(assets), std::move(content_security_policy), limits);
  }
  virtual ~HttpBridge() = default;
  // "http://127.0.0.1:PORT/#key=SECRET"
  virtual std::string url() const = 0;
  virtual int port() const = 0;
  virtual const std::string& secret() const = 0;
  // Stops listening, ends open event streams and answers calls still
  // waiting for their command with an error; idempotent. Returns once
  // every connection is closed (a reader that takes nothing more is cut
  // off after a short grace).
  virtual void stop() = 0;
};

// True when the bridge was asked for: the flag --http-bridge among the
// arguments, or QUIL_HTTP_BRIDGE=1 in the environment.
bool http_bridge_requested(int argc, char** argv);

}  // namespace quil::shell
