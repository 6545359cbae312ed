// A WebSocket client connection (RFC 6455) for the realtime speech services.
//
// wss addresses use TLS with the system's trust store, the certificate's
// chain and its host name checked; plain ws is accepted only for a loopback
// host. All network work runs on one shared I/O thread ("quil-ws-io"); the
// calls below block their caller until that thread has done its part, so
// sessions are written as plain sequential code. When the helper threads
// are stopped (the quit), that thread closes every connection's socket at
// once: reads then end with WsEnd Ended "WebSocket closed: the application
// is ending", and a closing handshake under way is not waited out. Pings
// are answered by the connection itself. A peer that goes silent (not even
// answering the ping sent halfway through the idle time-out) or stops
// reading what is sent to it ends the connection, so no session waits on a
// dead peer for ever.
//
// Thread-safety: one thread may read while another writes; reads must not
// overlap other reads, nor writes other writes. Error texts are the
// transport's own and never carry the address or a header value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/error_kind.hpp"

namespace quil::http {

struct WsOptions {
  // Bounds connecting, the TLS and upgrade handshakes, and the wait for the
  // peer's answer once close() was called.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Nothing at all from the peer for this long ends reading with WsEnd
  // Failed "WebSocket peer silent for <n> ms"; a ping goes out halfway, so
  // a live peer with nothing to say keeps the connection. Zero: never.
  std::chrono::milliseconds idle_timeout{30'000};
  // A message not written to the socket within this long (the peer stopped
  // reading) fails its send with "WebSocket write timed out" and ends the
  // connection. Zero: never.
  std::chrono::milliseconds write_timeout{15'000};
  // Larger incoming messages fail the connection. Realtime transcripts come
  // in messages of a few kilobytes; up to 16 of these wait for a reader.
  size_t max_message_bytes = 1u << 20;
};

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;                     // the payload; for Close, the reason
  std::optional<uint16_t> close_code;   // Close: the code, when the frame carried one
};

// Why reading stopped without a close message: Ended when the peer went
// away without one (end of stream, reset), Failed for any other read error.
struct WsEnd {
  enum class Kind { Ended, Failed };
  Kind kind = Kind::Ended;
  std::string detail;
};

using WsRead = std::expected<WsMessage, WsEnd>;

// A header that can go on the upgrade request: a name without blanks,
// colons or control characters, and a value without control characters
// other than tab (which would split the request).
bool is_valid_header(const Header& header);

class WebSocket {
 public:
  // Connects and completes the upgrade. url: ws:// or wss:// host[:port]
  // [/path][?query]; headers go on the upgrade request in this order.
  // Errors: "invalid WebSocket URL", "plain ws is only allowed to a
  // loopback address" (both NotConfigured), "invalid value for header
  // <name>" (InvalidInput), the transport's text (Network), or for a refused
  // upgrade the transport's text followed by " (HTTP <status> <reason>)",
  // with the kind of that status (401 KeyRefused, 429 RateLimited...). The host
  // name is looked up on the calling thread. A stop requested on `cancel`
  // ends the attempt at once, wherever it waits (connecting, TLS or a peer
  // that never answers the upgrade; a name lookup under way is let finish
  // first), with "WebSocket connect cancelled".
  static std::expected<std::shared_ptr<WebSocket>, CommandError> connect(std::string_view url,
                                                                        const std::vector<Header>& headers,
                                                                        WsOptions options = {},
                                                                        std::stop_token cancel = {});

  // Gives the connection up: a close already started may finish (within
  // the handshake time-out), otherwise the socket is closed at once.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sends one message and waits until it is written to the socket.
  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_binary(std::string_view bytes);
  // Starts the closing handshake with a close message without code or
  // reason; does not wait. Sends after it fail. Messages the peer sends
  // before its answering close are still delivered; a peer that has not
  // answered within the handshake time-out is disconnected.
  void close();

  // The next message, waiting for it. After a Close message or an end,
  // every later read answers WsEnd Ended.
  WsRead read();
  // The next message when one is waiting, else nullopt.
  std::optional<WsRead> try_read();
  // read() would not wait.
  bool readable() const;
  // Called on the I/O thread whenever a message (or the end) arrives; it
  // must be quick and must not call back into this connection.
  void on_readable(std::function<void()> hook);

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quil::http
