// The one file that instantiates Boost.Beast's WebSocket and TLS streams.
#include "http/websocket.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/status.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"

namespace quil::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto kWsAwait = net::as_tuple(net::use_awaitable);

// Messages buffered for a reader before the connection stops reading (the
// peer then waits on TCP flow control).
constexpr size_t kWsInboxLimit = 16;

// The shared I/O thread, one of the helper threads. Asked to stop, it lets
// go of its work guard and closes every connection's socket at once (a
// closing handshake is not waited out: a peer slow to answer would hold the
// quit for the whole handshake time-out), so it ends promptly and a caller
// still waiting on a connection is answered rather than left hanging. The
// next use after it ended starts it again.
struct WsIoThread {
  std::mutex mutex;
  net::io_context context{1};
  bool running = false;
  // The I/O thread's own: every connection made, for closing at the quit,
  // and whether that quit came (a connection made after it is refused).
  std::vector<std::weak_ptr<WebSocket::Impl>> connections;
  bool quitting = false;
};

WsIoThread& ws_io_thread() {
  static auto* io = new WsIoThread;  // never destroyed: sessions may outlive main's locals
  return *io;
}

// I/O thread: closes every connection still open; defined with the connection.
void ws_close_all_at_quit(WsIoThread& io);

void run_ws_io(WsIoThread& io, const std::stop_token& stop) {
  auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
      net::make_work_guard(io.context));
  std::stop_callback on_stop(stop, [&io, work] {
    net::post(io.context, [&io, work] {
      work->reset();
      ws_close_all_at_quit(io);
    });
  });
  for (;;) {
    try {
      io.context.run();
      break;
    } catch (const std::exception& e) {
      util::logger("quil::http")->error("websocket I/O thread: {}", e.what());
    }
  }
  std::lock_guard lock(io.mutex);
  io.running = false;
}

net::io_context& ws_io() {
  auto& io = ws_io_thread();
  std::lock_guard lock(io.mutex);
  if (!io.running) {
    io.context.restart();
    io.quitting = false;  // no I/O thread runs: nothing else touches it
    auto started = util::helper_threads().start("quil-ws-io", [&io](std::stop_token stop) { run_ws_io(io, stop); });
    if (started) {
      io.running = true;
    } else {
      util::logger("quil::http")->error("websocket I/O thread: {}", started.error());
    }
  }
  return io.context;
}

ssl::context& ws_tls_context() {
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *context;
}

}  // namespace

namespace detail {
// Outside the anonymous namespace: the connection's coroutine frames,
// which belong to WebSocket::Impl, hold one.
struct WsUrl {
  bool tls = false;
  std::string host;         // as written, brackets kept for IPv6
  std::string port;
  std::string host_header;  // host, or host:port when a port was written
  std::string target;       // path and query, at least "/"
};
}  // namespace detail

namespace {
using detail::WsUrl;

bool ws_port_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = util::ascii_lower(url.substr(0, scheme_end));
  if (scheme != "wss" && scheme != "ws") return std::nullopt;
  out.tls = scheme == "wss";
  url.remove_prefix(scheme_end + 3);
  const size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!port.empty() && (!ws_port_digits(port) || std::stoi(std::string(port)) > 65535)) return std::nullopt;
  out.host = host;
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.host_header = port.empty() ? out.host : out.host + ":" + out.port;
  out.target = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  return out;
}

bool ended_without_close(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == beast::error::timeout;
}

}  // namespace

bool is_valid_header(const Header& h) {
  auto control = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; };
  if (h.name.empty() || std::ranges::any_of(h.name, [&](char c) { return control(c) || c == ':' || c == ' '; })) {
    return false;
  }
  return std::ranges::none_of(h.value, control);
}

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(WsOptions o) : options(o), gate(ws_io()), close_deadline(ws_io()), write_deadline(ws_io()) {}

  WsOptions options;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;
  net::steady_timer gate;  // parks the read loop while the inbox is full

  // Shared with readers, under mutex.
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WsRead> inbox;
  bool ended = false;      // the last item (a Close message or the end) is in the inbox
  bool parked = false;     // the read loop waits for room
  bool abandoned = false;  // the handle is gone: nothing is kept
  std::function<void()> hook;

  // The I/O thread's own.
  struct Outgoing {
    WsMessage::Kind kind = WsMessage::Kind::Text;
    std::string data;
    std::shared_ptr<std::promise<std::optional<std::string>>> done;
  };
  std::deque<Outgoing> outbox;
  bool writing = false;
  bool close_started = false;
  std::vector<uint8_t> close_frame;
  net::steady_timer close_deadline;  // a peer that never answers the close is cut off
  net::steady_timer write_deadline;  // a peer that stops reading is cut off
  uint64_t write_serial = 0;         // tells the current write's deadline from earlier ones
  bool write_timed_out = false;
  bool connecting = true;
  bool connect_cancelled = false;
  bool reading_ended = false;  // the read loop delivered its last item
  bool quitting = false;       // the I/O thread is ending: the socket is closed

  // I/O thread: ends a connect wherever it waits; a finished one is kept.
  void cancel_connect() {
    if (!connecting) return;
    connect_cancelled = true;
    drop_socket();
  }

  // I/O thread: the application is ending. The socket is closed now, and
  // with it every wait of this connection (a closing handshake included),
  // so nothing keeps the I/O thread.
  void close_at_quit() {
    quitting = true;
    if (connecting) {
      cancel_connect();
      return;
    }
    close_deadline.cancel();
    write_deadline.cancel();
    gate.cancel();
    with_stream([](auto& ws) {
      // Beast's own timer (keep-alive pings, its handshake time-out) would
      // otherwise wait on until it next expires.
      websocket::stream_base::timeout off{};
      off.handshake_timeout = websocket::stream_base::none();
      off.idle_timeout = websocket::stream_base::none();
      off.keep_alive_pings = false;
      ws.set_option(off);
    });
    drop_socket();
  }

  // I/O thread: nothing more will be read; a close deadline still waiting
  // would only keep the I/O thread busy until it expires.
  void reading_done() {
    reading_ended = true;
    close_deadline.cancel();
  }

  void drop_socket() {
    with_stream([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  template <class F>
  void with_stream(F&& f) {
    std::visit(
        [&](auto& alternative) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(alternative)>, std::monostate>) f(*alternative);
        },
        stream);
  }

  void deliver(WsRead item, bool last) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex);
      if (abandoned) return;
      inbox.push_back(std::move(item));
      ended = ended || last;
      notify = hook;
    }
    arrived.notify_all();
    if (notify) notify();
  }

  bool park_reader() {
    std::lock_guard lock(mutex);
    parked = !abandoned && inbox.size() >= kWsInboxLimit;
    return parked;
  }

  // Under mutex: the next item, making room for the read loop.
  WsRead pop_locked() {
    if (inbox.empty()) return std::unexpected(WsEnd{WsEnd::Kind::Ended, "WebSocket stream ended"});
    WsRead item = std::move(inbox.front());
    inbox.pop_front();
    if (parked) {
      parked = false;
      net::post(ws_io(), [self = shared_from_this()] { self->gate.cancel(); });
    }
    return item;
  }

  template <class Ws>
  net::awaitable<void> read_loop(Ws& ws) {
    auto self = shared_from_this();
    for (;;) {
      if (quitting) {
        deliver(std::unexpected(WsEnd{WsEnd::Kind::Ended, "WebSocket closed: the application is ending"}), true);
        reading_done();
        co_return;
      }
      if (park_reader()) {
        gate.expires_at(net::steady_timer::time_point::max());
        co_await gate.async_wait(kWsAwait);
        continue;
      }
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws.async_read(buffer, kWsAwait);
      if (!ec) {
        auto kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        deliver(WsMessage{kind, beast::buffers_to_string(buffer.data()), std::nullopt}, false);
        continue;
      }
      if (quitting) {
        deliver(std::unexpected(WsEnd{WsEnd::Kind::Ended, "WebSocket closed: the application is ending"}), true);
      } else if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        std::optional<uint16_t> code;
        if (reason.code != websocket::close_code::none) code = static_cast<uint16_t>(reason.code);
        deliver(WsMessage{WsMessage::Kind::Close, std::string(reason.reason.data(), reason.reason.size()), code},
                true);
      } else if (ec == beast::error::timeout && !close_started) {
        deliver(std::unexpected(WsEnd{WsEnd::Kind::Failed, fmt::format("WebSocket peer silent for {} ms",
                                                                        options.idle_timeout.count())}),
                true);
      } else {
        auto kind = ended_without_close(ec) ? WsEnd::Kind::Ended : WsEnd::Kind::Failed;
        deliver(std::unexpected(WsEnd{kind, ec.message()}), true);
      }
      reading_done();
      co_return;
    }
  }

  void start_reading() {
    with_stream([&](auto& ws) {
      net::co_spawn(ws_io(), read_loop(ws), [self = shared_from_this()](std::exception_ptr failure) {
        if (failure) self->deliver(std::unexpected(WsEnd{WsEnd::Kind::Failed, "WebSocket read failed"}), true);
        self->reading_done();
      });
    });
  }

  // I/O thread: writes the outbox in order, one message at a time.
  void pump() {
    if (writing || outbox.empty()) return;
    writing = true;
    Outgoing& next = outbox.front();
    auto finished = [self = shared_from_this()](const beast::error_code& ec, auto&&...) { self->written(ec); };
    with_stream([&](auto& ws) {
      if (next.kind == WsMessage::Kind::Close && !ws.is_open()) {
        // The peer's close came first and Beast is answering it: a second
        // close frame would be written under that answer, which Beast does
        // not allow (and nothing may follow a close anyway).
        net::post(ws_io(), [finished] { finished(beast::error_code()); });
      } else if (next.kind == WsMessage::Kind::Close) {
        // Beast's own close reads on by itself and throws away every data
        // message that arrives before the peer's answer; the last results
        // of a session come exactly then. So the close frame goes out as
        // raw bytes and the read loop keeps delivering until the peer's
        // close (which Beast answers) or the end.
        close_frame = {0x88, 0x80};  // FIN + close, masked, no payload
        std::random_device random;
        for (int i = 0; i < 4; ++i) close_frame.push_back(static_cast<uint8_t>(random()));
        // Written at once rather than left pending: the peer's own close
        // may arrive any moment, and Beast's answer to it must not find a
        // write of ours under way.
        beast::error_code wrote;
        net::write(ws.next_layer(), net::buffer(close_frame), wrote);
        net::post(ws_io(), [finished, wrote] { finished(wrote); });
        // Beast does not know of this close, so its keep-alive pings stop
        // here (nothing may follow a close frame); the close deadline
        // bounds the wait instead.
        websocket::stream_base::timeout quiet{};
        quiet.handshake_timeout = options.handshake_timeout;
        quiet.idle_timeout = websocket::stream_base::none();
        quiet.keep_alive_pings = false;
        ws.set_option(quiet);
        if (reading_ended || quitting) {
          // No answer can come any more: nothing to wait for.
          drop_socket();
        } else {
          close_deadline.expires_after(options.handshake_timeout);
          close_deadline.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->drop_socket();
          });
        }
      } else {
        ws.text(next.kind == WsMessage::Kind::Text);
        ws.async_write(net::buffer(next.data), finished);
        arm_write_deadline();
      }
    });
    if (std::holds_alternative<std::monostate>(stream)) written(net::error::not_connected);
  }

  // Closing the socket under a write that does not finish makes the write
  // (and the read loop) fail.
  void arm_write_deadline() {
    if (options.write_timeout.count() <= 0) return;
    write_deadline.expires_after(options.write_timeout);
    write_deadline.async_wait([self = shared_from_this(), serial = ++write_serial](const beast::error_code& ec) {
      if (ec || !self->writing || serial != self->write_serial) return;
      self->write_timed_out = true;
      self->drop_socket();
    });
  }

  void written(const beast::error_code& ec) {
    ++write_serial;
    write_deadline.cancel();
    Outgoing done = std::move(outbox.front());
    outbox.pop_front();
    writing = false;
    std::optional<std::string> error;
    if (write_timed_out) {
      error = "WebSocket write timed out";
    } else if (ec) {
      error = ec.message();
    }
    if (done.done) done.done->set_value(std::move(error));
    pump();
  }

  void enqueue(Outgoing message) {
    if (close_started) {
      if (message.done) message.done->set_value("WebSocket is closing");
      return;
    }
    if (message.kind == WsMessage::Kind::Close) close_started = true;
    outbox.push_back(std::move(message));
    pump();
  }

  std::expected<void, std::string> send(WsMessage::Kind kind, std::string_view data) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    net::post(ws_io(), [self = shared_from_this(), message = Outgoing{kind, std::string(data), done}]() mutable {
      self->enqueue(std::move(message));
    });
    if (auto error = result.get()) return std::unexpected(std::move(*error));
    return {};
  }

  template <class Ws>
  net::awaitable<std::optional<CommandError>> open(Ws& ws, WsUrl url, std::string resolve_host,
                                                  tcp::resolver::results_type endpoints, std::vector<Header> headers) {
    auto self = shared_from_this();
    const CommandError cancelled{quil::ErrorKind::Other, "WebSocket connect cancelled"};
    if (connect_cancelled) co_return cancelled;
    auto& transport = beast::get_lowest_layer(ws);
    transport.expires_after(options.handshake_timeout);
    auto [connect_error, endpoint] = co_await transport.async_connect(endpoints, kWsAwait);
    if (connect_cancelled) co_return cancelled;
    if (connect_error) co_return CommandError{quil::ErrorKind::Network, connect_error.message()};
    // Audio frames are small and the last one is waited for: no Nagle delay.
    beast::error_code no_delay_error;
    transport.socket().set_option(tcp::no_delay(true), no_delay_error);
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = ws.next_layer();
      // Server names go in SNI; an address literal must not.
      boost::system::error_code not_an_address;
      (void)net::ip::make_address(resolve_host, not_an_address);
      if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), resolve_host.c_str())) {
        co_return CommandError{quil::ErrorKind::Network, "TLS setup failed"};
      }
      tls.set_verify_callback(ssl::host_name_verification(resolve_host));
      auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kWsAwait);
      if (connect_cancelled) co_return cancelled;
      if (tls_error) co_return CommandError{quil::ErrorKind::Network, tls_error.message()};
    }
    transport.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.handshake_timeout;
    if (options.idle_timeout.count() > 0) {
      limits.idle_timeout = options.idle_timeout;
      limits.keep_alive_pings = true;
    } else {
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
    }
    ws.set_option(limits);
    ws.read_message_max(options.max_message_bytes);
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
      for (const auto& h : headers) request.insert(h.name, h.value);
    }));
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, url.host_header, url.target, kWsAwait);
    if (connect_cancelled) co_return cancelled;
    if (upgrade_error == websocket::error::upgrade_declined) {
      // The service's refusal keeps its kind: a refused key is not a
      // network fault.
      co_return CommandError{quil::error_kind_of_status(response.result_int()),
                             fmt::format("{} (HTTP {})", upgrade_error.message(), status_text(response.result_int()))};
    }
    if (upgrade_error) co_return CommandError{quil::ErrorKind::Network, upgrade_error.message()};
    co_return std::nullopt;
  }
};

namespace {

void ws_close_all_at_quit(WsIoThread& io) {
  io.quitting = true;
  auto connections = std::move(io.connections);
  io.connections.clear();
  for (auto& weak : connections) {
    if (auto impl = weak.lock()) impl->close_at_quit();
  }
}

// I/O thread: keeps a new connection for closing at the quit, forgetting
// those already gone.
void ws_track_connection(const std::shared_ptr<WebSocket::Impl>& impl) {
  if (ws_io_thread().quitting) {
    impl->close_at_quit();
    return;
  }
  auto& connections = ws_io_thread().connections;
  std::erase_if(connections, [](const std::weak_ptr<WebSocket::Impl>& weak) { return weak.expired(); });
  connections.push_back(impl);
}

// The caller's thread: the name lookup. Asio's own asynchronous lookup
// would start a resolver thread of its own that lives as long as the I/O
// context (for ever), outside the helper threads.
std::expected<tcp::resolver::results_type, std::string> ws_resolve(const std::string& host, const std::string& port) {
  net::io_context lookup{1};
  tcp::resolver resolver(lookup);
  beast::error_code error;
  auto endpoints = resolver.resolve(host, port, error);
  if (error) return std::unexpected(error.message());
  return endpoints;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<WebSocket>, CommandError> WebSocket::connect(std::string_view url,
                                                                          const std::vector<Header>& headers,
                                                                          WsOptions options,
                                                                          std::stop_token cancel) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(CommandError{quil::ErrorKind::NotConfigured, "invalid WebSocket URL"});
  std::string bare_host = parsed->host;
  if (!parsed->tls && !is_loopback_host(bare_host)) {
    return std::unexpected(CommandError{quil::ErrorKind::NotConfigured, "plain ws is only allowed to a loopback address"});
  }
  for (const auto& h : headers) {
    if (!is_valid_header(h)) {
      return std::unexpected(CommandError{quil::ErrorKind::InvalidInput, fmt::format("invalid value for header {}", h.name)});
    }
  }
  if (cancel.stop_requested()) return std::unexpected("WebSocket connect cancelled");
  std::string resolve_host = parsed->host;
  if (resolve_host.front() == '[') resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
  auto endpoints = ws_resolve(resolve_host, parsed->port);
  if (cancel.stop_requested()) return std::unexpected("WebSocket connect cancelled");
  if (!endpoints) return std::unexpected(CommandError{quil::ErrorKind::Network, std::move(endpoints.error())});
  auto impl = std::make_shared<Impl>(options);
  auto done = std::make_shared<std::promise<std::optional<CommandError>>>();
  auto result = done->get_future();
  net::post(ws_io(), [impl, done, url = std::move(*parsed), resolve_host = std::move(resolve_host),
                      endpoints = std::move(*endpoints), headers]() mutable {
    ws_track_connection(impl);
    auto finish = [impl, done](std::exception_ptr failure, std::optional<CommandError> error) {
      if (failure) error = CommandError{quil::ErrorKind::Network, "WebSocket connect failed"};
      impl->connecting = false;
      if (!error) impl->start_reading();
      done->set_value(std::move(error));
    };
    if (url.tls) {
      auto& ws = *impl->stream.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(ws_io(), ws_tls_context()));
      net::co_spawn(
          ws_io(), impl->open(ws, std::move(url), std::move(resolve_host), std::move(endpoints), std::move(headers)),
          finish);
    } else {
      auto& ws = *impl->stream.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(ws_io()));
      net::co_spawn(
          ws_io(), impl->open(ws, std::move(url), std::move(resolve_host), std::move(endpoints), std::move(headers)),
          finish);
    }
  });
  std::optional<CommandError> error;
  {
    // Posted after the start above, so it finds the stream in place.
    std::stop_callback on_cancel(cancel, [impl] { net::post(ws_io(), [impl] { impl->cancel_connect(); }); });
    error = result.get();
  }
  if (error) {
    net::post(ws_io(), [impl] { impl->stream = std::monostate{}; });
    return std::unexpected(std::move(*error));
  }
  return std::make_shared<WebSocket>(std::move(impl));
}

WebSocket::~WebSocket() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->abandoned = true;
    impl_->hook = nullptr;
    impl_->inbox.clear();
  }
  net::post(ws_io(), [impl = impl_] {
    impl->gate.cancel();
    if (impl->close_started) return;  // the closing handshake (or its deadline) ends the connection
    impl->drop_socket();
  });
}

std::expected<void, std::string> WebSocket::send_text(std::string_view text) {
  return impl_->send(WsMessage::Kind::Text, text);
}

std::expected<void, std::string> WebSocket::send_binary(std::string_view bytes) {
  return impl_->send(WsMessage::Kind::Binary, bytes);
}

void WebSocket::close() {
  net::post(ws_io(), [impl = impl_] { impl->enqueue({WsMessage::Kind::Close, {}, nullptr}); });
}

WsRead WebSocket::read() {
  std::unique_lock lock(impl_->mutex);
  impl_->arrived.wait(lock, [&] { return !impl_->inbox.empty() || impl_->ended; });
  return impl_->pop_locked();
}

std::optional<WsRead> WebSocket::try_read() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->inbox.empty() && !impl_->ended) return std::nullopt;
  return impl_->pop_locked();
}

bool WebSocket::readable() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->inbox.empty() || impl_->ended;
}

void WebSocket::on_readable(std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

}  // namespace quil::http
