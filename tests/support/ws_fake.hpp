// A loopback WebSocket server for tests of the realtime clients. It records
// every upgrade request and every message a client sends, and plays a
// script per connection: messages to send, a close with a reason, an abrupt
// drop. An upgrade can also be refused, or never answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::testing {

// A message the client sent; close is true for its close frame.
struct WsFakeFrame {
  bool text = false;
  std::string data;
  bool close = false;
};

struct WsFakeUpgrade {
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// How an upgrade request is answered.
enum class WsFakeHandshake { Accept, Refuse401, Refuse429, Hang };

// With these PEM files the server speaks TLS (wss) with that certificate.
struct WsFakeTls {
  std::string certificate_file;
  std::string key_file;
};

// One accepted connection, as its script sees it. Every call blocks the
// script's own thread only.
class WsFakeSession {
 public:
  virtual ~WsFakeSession() = default;
  // The next message of the client (recorded); nullopt when the client
  // closed or the connection ended.
  virtual std::optional<WsFakeFrame> read() = 0;
  // Reads until a message satisfies want; false when the connection ended first.
  bool read_until(const std::function<bool(const WsFakeFrame&)>& want);
  virtual void send_text(std::string_view text) = 0;
  // A close frame with this code and reason, then the client's answer.
  virtual void close(uint16_t code, std::string_view reason) = 0;
  // A close frame without code or reason.
  virtual void close_plain() = 0;
  // Closes the TCP connection without a close frame.
  virtual void drop() = 0;
  // Neither reads nor writes (so answers no ping) until the server stops:
  // a peer gone silent, or one that no longer reads what it is sent.
  virtual void hold() = 0;
  // Which connection this is, from 0.
  virtual size_t index() const = 0;
};

class WsFakeServer {
 public:
  using Script = std::function<void(WsFakeSession&)>;
  // Listens on 127.0.0.1 at a free port. Each accepted connection runs
  // script on a thread of its own; afterwards the connection is read (and
  // recorded) until it ends. The default script only reads.
  explicit WsFakeServer(Script script = {}, std::function<WsFakeHandshake(size_t)> handshake = {},
                        std::optional<WsFakeTls> tls = std::nullopt);
  ~WsFakeServer();
  WsFakeServer(const WsFakeServer&) = delete;
  WsFakeServer& operator=(const WsFakeServer&) = delete;

  std::string url() const;  // "ws://127.0.0.1:<port>" ("wss://..." with TLS)

  size_t connections() const;  // TCP connections accepted so far
  WsFakeUpgrade upgrade(size_t connection) const;
  std::vector<WsFakeFrame> frames(size_t connection) const;
  // True once the connection's script and reading have ended.
  bool finished(size_t connection) const;

  // Waits (up to limit) until cond holds for the server's records.
  bool wait(const std::function<bool(const WsFakeServer&)>& cond,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quil::testing
