// The tests' one file with Beast's server side: blocking calls, one thread
// per connection.
#include "support/ws_fake.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quil::testing {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

struct ConnectionRecord {
  WsFakeUpgrade upgrade;
  std::vector<WsFakeFrame> frames;
  bool finished = false;
};

}  // namespace

struct WsFakeServer::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  Script script;
  std::function<WsFakeHandshake(size_t)> handshake;
  std::unique_ptr<ssl::context> tls;  // set: connections speak TLS

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  uint64_t version = 0;  // counts changes, for wait()
  std::vector<ConnectionRecord> records;
  std::vector<int> sockets;  // native handles of live connections, -1 once ended
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
      ++version;
    }
    changed.notify_all();
  }

  void serve(tcp::socket socket, size_t index);
  template <class Ws>
  void serve_upgrade(Ws& ws, WsFakeHandshake how, size_t index);
  void wait_for_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }
  // Before a socket is closed, so the stop never shuts a reused descriptor.
  void forget_socket(size_t index) {
    update([&] { sockets[index] = -1; });
  }
};

namespace {

template <class Ws>
class BeastSession : public WsFakeSession {
 public:
  BeastSession(WsFakeServer::State& state, Ws& ws, size_t index)
      : state_(state), ws_(ws), index_(index) {}

  std::optional<WsFakeFrame> read() override {
    if (done_) return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) {
      record(WsFakeFrame{false, {}, true});
      done_ = true;
      return std::nullopt;
    }
    if (ec) {
      done_ = true;
      return std::nullopt;
    }
    WsFakeFrame frame{ws_.got_text(), beast::buffers_to_string(buffer.data()), false};
    record(frame);
    return frame;
  }

  void send_text(std::string_view text) override {
    if (done_) return;
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()), ec);
    if (ec) done_ = true;
  }

  void close(uint16_t code, std::string_view reason) override {
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
    finish_with(why);
  }

  void close_plain() override { finish_with(websocket::close_reason{}); }

  void drop() override {
    if (done_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    done_ = true;
  }

  void hold() override { state_.wait_for_stop(); }

  size_t index() const override { return index_; }
  bool done() const { return done_; }

 private:
  void finish_with(const websocket::close_reason& why) {
    if (done_) return;
    beast::error_code ignored;
    ws_.close(why, ignored);
    done_ = true;
  }

  void record(WsFakeFrame frame) {
    state_.update([&] { state_.records[index_].frames.push_back(std::move(frame)); });
  }

  WsFakeServer::State& state_;
  Ws& ws_;
  size_t index_;
  bool done_ = false;
};

}  // namespace

bool WsFakeSession::read_until(const std::function<bool(const WsFakeFrame&)>& want) {
  while (auto frame = read()) {
    if (want(*frame)) return true;
  }
  return false;
}

std::optional<std::string> WsFakeUpgrade::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (util::ascii_lower(key) == util::ascii_lower(name)) return value;
  }
  return std::nullopt;
}

void WsFakeServer::State::serve(tcp::socket socket, size_t index) {
  auto how = handshake ? handshake(index) : WsFakeHandshake::Accept;
  if (how == WsFakeHandshake::Hang) {
    wait_for_stop();
  } else if (tls) {
    TlsWs ws(std::move(socket), *tls);
    beast::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (!ec) serve_upgrade(ws, how, index);
    forget_socket(index);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  } else {
    PlainWs ws(std::move(socket));
    serve_upgrade(ws, how, index);
    forget_socket(index);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  forget_socket(index);
  beast::error_code ignored;
  if (socket.is_open()) socket.close(ignored);
  update([&] { records[index].finished = true; });
}

template <class Ws>
void WsFakeServer::State::serve_upgrade(Ws& ws, WsFakeHandshake how, size_t index) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  beast::http::read(ws.next_layer(), buffer, request, ec);
  if (ec) return;
  update([&] {
    auto& upgrade = records[index].upgrade;
    upgrade.target = std::string(request.target());
    for (const auto& field : request) {
      upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  });
  if (how == WsFakeHandshake::Refuse401 || how == WsFakeHandshake::Refuse429) {
    const bool key = how == WsFakeHandshake::Refuse401;
    beast::http::response<beast::http::string_body> refusal{
        key ? beast::http::status::unauthorized : beast::http::status::too_many_requests, request.version()};
    refusal.body() = key ? "{\"error\":\"bad key\"}" : "{\"error\":\"slow down\"}";
    refusal.prepare_payload();
    beast::http::write(ws.next_layer(), refusal, ec);
    return;
  }
  ws.accept(request, ec);
  if (ec) return;
  BeastSession<Ws> session(*this, ws, index);
  if (script) script(session);
  while (!session.done() && session.read()) {
  }
}

WsFakeServer::WsFakeServer(Script script, std::function<WsFakeHandshake(size_t)> handshake,
                           std::optional<WsFakeTls> tls)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->handshake = std::move(handshake);
  if (tls) {
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->certificate_file);
    state_->tls->use_private_key_file(tls->key_file, ssl::context::pem);
  }
  tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->acceptor_thread = std::thread([state = state_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(state->io);
      state->acceptor.accept(socket, ec);
      {
        std::lock_guard lock(state->mutex);
        if (ec || state->stopping) return;
        socket.set_option(tcp::no_delay(true), ec);
        const size_t index = state->records.size();
        state->records.emplace_back();
        state->sockets.push_back(socket.native_handle());
        state->threads.emplace_back(
            [state, index, s = std::move(socket)]() mutable { state->serve(std::move(s), index); });
        ++state->version;  // a waiter for connections() sees it
      }
      state->changed.notify_all();
    }
  });
}

WsFakeServer::~WsFakeServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : state_->sockets) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  state_->changed.notify_all();
  state_->acceptor_thread.join();
  for (auto& t : state_->threads) t.join();
}

std::string WsFakeServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", state_->tls ? "wss" : "ws", state_->port);
}

size_t WsFakeServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

WsFakeUpgrade WsFakeServer::upgrade(size_t connection) const {
  std::lock_guard lock(state_->mutex);
  return connection < state_->records.size() ? state_->records[connection].upgrade : WsFakeUpgrade{};
}

std::vector<WsFakeFrame> WsFakeServer::frames(size_t connection) const {
  std::lock_guard lock(state_->mutex);
  return connection < state_->records.size() ? state_->records[connection].frames : std::vector<WsFakeFrame>{};
}

bool WsFakeServer::finished(size_t connection) const {
  std::lock_guard lock(state_->mutex);
  return connection < state_->records.size() && state_->records[connection].finished;
}

bool WsFakeServer::wait(const std::function<bool(const WsFakeServer&)>& cond, std::chrono::milliseconds limit) const {
  // The records' lock is not held while cond runs: cond reads through the
  // accessors above.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(state_->mutex);
      seen = state_->version;
    }
    if (cond(*this)) return true;
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) {
      lock.unlock();
      return cond(*this);
    }
  }
}

}  // namespace quil::testing
