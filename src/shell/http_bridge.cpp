// The bridge's server: one Asio I/O thread serves every connection as a
// coroutine. Beast's parser reads request heads and bodies within the
// limits; commands run on the main thread or the task runtime and wake their
// connection when they answer; event streams wait on a timer, not a thread.
// g++ 12 destroys the result of a co_await inside ?: twice: awaited values
// are taken in plain statements here.
#include "shell/http_bridge.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <list>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "shell/recording_paths.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"

namespace quil::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr const char* kLoopback = "127.0.0.1";
constexpr uint32_t kLoopbackAddress = 0x7f000001;
constexpr std::string_view kInvokePath = "/__quil/invoke";
constexpr std::string_view kEventsPath = "/__quil/events";
constexpr std::string_view kStopping = "the HTTP bridge is stopping";
constexpr size_t kSecretBytes = 32;
// A connection's first read; its buffer holds a whole head, so it has room
// beyond the head limit and the parser, not the buffer, reports a head that
// is too large.
constexpr size_t kFirstRead = 4096;
constexpr size_t kReadSlack = 4096;
// After an answer that leaves part of a request unread, what the client
// still sends is read and dropped for a moment (a bounded amount), so that
// closing does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;
// stop() lets answers and the streams' last chunks go out for this long at
// most (or the write deadline, when shorter).
constexpr std::chrono::milliseconds kStopGrace{2000};
// When accepting fails (out of descriptors), the next try waits this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

auto http_bridge_log() { return util::logger("quil::shell"); }

// Completion token for awaited operations that report errors in `ec`
// instead of throwing.
auto into(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// One accepted connection. Touched on the I/O thread only.
struct Conn {
  enum class State {
    Reading,    // waiting for or reading a request head, or lingering: may be closed to make room
    Busy,       // reading a body, or writing an answer
    Waiting,    // waiting for a command's reply
    Streaming,  // serving an event stream
  };

  Conn(tcp::socket socket, uint32_t peer) : stream(std::move(socket)), signal(stream.get_executor()), peer(peer) {}
  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  beast::tcp_stream stream;
  net::steady_timer signal;  // cancelled to wake the connection: a reply, an event, stopping
  uint32_t peer;
  State state = State::Reading;
  bool reader_left = false;  // an event stream's reader closed its side
  bool listed = true;        // counted against the connection caps
  std::list<std::shared_ptr<Conn>>::iterator place;
};

// An event stream's queue: filled by deliver() on any thread under the hub's
// mutex, emptied by the stream's connection.
struct EventQueue {
  std::string label;
  std::weak_ptr<Conn> conn;  // used on the I/O thread only
  std::vector<std::shared_ptr<const std::string>> messages;
  size_t bytes = 0;
  bool overflowed = false;
  std::atomic<bool> wake_posted = false;
};

// What the I/O thread shares with the threads that emit events and answer
// calls. Held by shared pointers: work posted to the main thread may run (or
// be dropped) after the bridge is gone.
struct Hub {
  net::io_context io{1};
  std::mutex mutex;
  bool stopping = false;  // once set, only stop() posts to `io`
  std::list<std::shared_ptr<EventQueue>> streams;
};

// One call waiting for its reply (guarded by the hub's mutex).
struct PendingCall {
  std::optional<Reply> reply;
};

// ---------------------------------------------------------------------------
// Requests

// Keeps of a request only what the bridge looks at: method, target, the
// first value and the count of the fields it checks, and the body. Fields
// are counted as they arrive, so a head of countless tiny fields ends before
// anything of it is kept; its bytes are bounded by the header limit.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  struct Field {
    std::string value;  // the first one
    size_t count = 0;
  };

  explicit RequestParser(const BridgeLimits& limits) : max_fields_(limits.header_fields) {
    header_limit(static_cast<uint32_t>(std::min<size_t>(limits.header_bytes, UINT32_MAX)));
    // The body's limit is set once the head has passed the bridge's checks,
    // so a refused request is refused for what it is, whatever its length.
    body_limit(boost::none);
  }

  bhttp::verb method = bhttp::verb::unknown;
  std::string target;
  Field host, origin, key;
  std::string body;

 private:
  void on_request_impl(bhttp::verb verb, beast::string_view, beast::string_view target_text, int,
                       beast::error_code&) override {
    method = verb;
    target.assign(target_text.data(), target_text.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > max_fields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    Field* kept = name == bhttp::field::host              ? &host
                  : name == bhttp::field::origin          ? &origin
                  : beast::iequals(name_text, "X-Quil-Key") ? &key
                                                            : nullptr;
    if (kept != nullptr && kept->count++ == 0) kept->value.assign(value.data(), value.size());
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, beast::error_code&) override {
    if (length) body.reserve(static_cast<size_t>(*length));  // within the body limit by now
  }
  size_t on_body_impl(beast::string_view data, beast::error_code&) override { return append(data); }
  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view data, beast::error_code&) override { return append(data); }
  void on_finish_impl(beast::error_code&) override {}
  size_t append(beast::string_view data) {
    body.append(data.data(), data.size());
    return data.size();
  }

  size_t max_fields_;
  size_t fields_ = 0;
};

struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool page = false;  // an asset: sent with the content security policy
};

// An answer's status line and fields, through the blank line; `fields` are
// full lines. Every answer is kept out of caches and content sniffing.
std::string answer_head(unsigned status, std::string_view fields) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n{}X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n", status,
                     std::string_view(reason.data(), reason.size()), fields);
}

// One chunk of a chunked body.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }
constexpr std::string_view kLastChunk = "0\r\n\r\n";

std::string random_secret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return util::hex_encode(std::span<const uint8_t>(bytes));
}

bool same_secret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

Answer json_answer(unsigned status, std::string body) { return {status, "application/json", std::move(body)}; }

Answer error_answer(unsigned status, std::string_view text) {
  OrderedJson body;
  body["ok"] = false;
  body["error"] = text;
  return json_answer(status, compact_json(body));
}

// A command's rejection: its text and its kind's name.
Answer rejection_answer(const CommandError& error) {
  OrderedJson body;
  body["ok"] = false;
  body["error"] = error.text();
  body["kind"] = error_kind_name(error.kind);
  if (!error.code.empty()) body["code"] = error.code;
  return json_answer(200, compact_json(body));
}

// The answer to a request that could not be read whole: nothing when the
// client left or ran out of time, since no one would read it.
std::optional<Answer> read_failure(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return error_answer(431, "request header too large");
  }
  if (ec == bhttp::error::body_limit) return error_answer(413, "request body too large");
  const bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  if (parse_error) return error_answer(400, "bad request");
  return std::nullopt;
}

// The provider path a request names: "/" is "/index.html"; anything but
// plain non-empty segments of printable characters (no "." or "..", no
// backslash) is refused. The path arrives percent-decoded.
std::optional<std::string> asset_path(std::string_view path) {
  if (path == "/") return "/index.html";
  if (!path.starts_with('/')) return std::nullopt;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
  }
  for (size_t start = 1; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

// A query parameter's first value, "+" read as a space; nullopt when it is
// absent or badly escaped.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decode(value);
  }
  return std::nullopt;
}

struct ParsedCall {
  std::string cmd;
  nlohmann::json args;
};

std::expected<ParsedCall, std::string> parse_call(const std::string& body) {
  // nlohmann's reader would stop at a NUL byte and take what came before it
  // as the whole call. Depth is left to the command's own argument check,
  // whose answer says what was too deep.
  if (body.find('\0') != std::string::npos) return std::unexpected("request body is not valid JSON");
  nlohmann::json call = nlohmann::json::parse(body, nullptr, false);
  if (call.is_discarded()) return std::unexpected("request body is not valid JSON");
  if (!call.is_object()) return std::unexpected("request body must be a JSON object");
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return std::unexpected("request body needs a string \"cmd\"");
  auto args = call.find("args");
  ParsedCall parsed{cmd->get<std::string>(), nlohmann::json::object()};
  if (args != call.end() && !args->is_null()) parsed.args = std::move(*args);
  return parsed;
}

std::string event_message(const std::string& event, const std::string& payload) {
  // The payload is already compact JSON, so the message is one data line.
  return fmt::format("data: {{\"event\":{},\"payload\":{}}}\n\n", compact_json(nlohmann::json(event)), payload);
}

// Queues an event for every stream of its window (all, when target is
// empty) and wakes the streams. A stream whose queue would pass its bounds
// is marked overflowed and its queue dropped: the stream then ends. One
// message larger than the byte bound still goes to an empty queue.
void deliver(Hub& hub, const BridgeLimits& limits, const std::string& target, const std::string& event,
             const std::string& payload) {
  std::shared_ptr<const std::string> message;
  std::lock_guard lock(hub.mutex);
  if (hub.stopping) return;
  for (const auto& queue : hub.streams) {
    if ((!target.empty() && target != queue->label) || queue->overflowed) continue;
    if (!message) message = std::make_shared<const std::string>(event_message(event, payload));
    const bool full = queue->messages.size() >= limits.stream_queue_events ||
                      (!queue->messages.empty() && queue->bytes + message->size() > limits.stream_queue_bytes);
    if (full) {
      queue->overflowed = true;
      queue->messages = {};
      queue->bytes = 0;
    } else {
      queue->messages.push_back(message);
      queue->bytes += message->size();
    }
    if (!queue->wake_posted.exchange(true)) {
      net::post(hub.io, [queue] {
        queue->wake_posted = false;
        if (auto conn = queue->conn.lock()) conn->signal.cancel();
      });
    }
  }
}

// ---------------------------------------------------------------------------
// The bridge

class Bridge final : public HttpBridge {
 public:
  Bridge(App& app, AssetProvider assets, std::string csp, BridgeLimits limits, std::string secret)
      : app_(app),
        assets_(std::move(assets)),
        csp_(std::move(csp)),
        limits_(limits),
        secret_(std::move(secret)) {}

  ~Bridge() override { stop(); }

  std::string url() const override { return fmt::format("http://{}:{}/#key={}", kLoopback, port_, secret_); }
  int port() const override { return port_; }
  const std::string& secret() const override { return secret_; }

  std::expected<void, std::string> listen() {
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4(kLoopback), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return std::unexpected(fmt::format("cannot listen on {}: {}", kLoopback, ec.message()));
    sink_ = app_.add_page_sink([hub = hub_, limits = limits_](const std::string& target, const std::string& event,
                                                              const std::string& payload) {
      deliver(*hub, limits, target, event, payload);
    });
    net::co_spawn(hub_->io, accept_loop(), [](std::exception_ptr failure) {
      if (failure) http_bridge_log()->error("HTTP bridge stopped accepting connections: {}", what(failure));
    });
    thread_ = std::thread([&io = hub_->io] {
      util::name_this_thread("quil-bridge");
      io.run();
    });
    http_bridge_log()->info("HTTP bridge listening on {}:{}", kLoopback, port_);
    return {};
  }

  void stop() override {
    {
      std::lock_guard lock(hub_->mutex);
      if (hub_->stopping) return;
      hub_->stopping = true;
    }
    net::post(hub_->io, [this] { begin_stop(); });
    if (!thread_.joinable()) return;  // never listened
    thread_.join();
    if (sink_) app_.remove_page_sink(*sink_);
    http_bridge_log()->info("HTTP bridge stopped");
  }

 private:
  static std::string what(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  bool stopping() const {
    std::lock_guard lock(hub_->mutex);
    return hub_->stopping;
  }

  // -- connections ----------------------------------------------------------

  net::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(hub_->io);
      beast::error_code ec;
      co_await acceptor_.async_accept(socket, into(ec));
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) {
        http_bridge_log()->warn("HTTP bridge cannot accept a connection: {}", ec.message());
        backoff_.expires_after(kAcceptBackoff);
        co_await backoff_.async_wait(into(ec));
        continue;
      }
      admit(std::move(socket));
    }
  }

  void admit(tcp::socket socket) {
    beast::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_v4()) return;
    const uint32_t address = peer.address().to_v4().to_uint();
    if (!make_room(address)) {
      http_bridge_log()->debug("HTTP bridge: connection refused, every connection is in use");
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);  // heads and bodies leave in separate writes
    auto conn = std::make_shared<Conn>(std::move(socket), address);
    conn->place = conns_.insert(conns_.end(), conn);
    ++per_peer_[address];
    net::co_spawn(hub_->io, serve(conn), [this, conn](std::exception_ptr failure) {
      if (failure) http_bridge_log()->warn("HTTP bridge connection failed: {}", what(failure));
      conn->close();
      forget(*conn);
    });
  }

  // Keeps the connection caps: at the peer's cap (or the total cap), its
  // (anyone's) oldest connection still waiting for a request head is closed.
  // False when there is none to close.
  bool make_room(uint32_t peer) {
    auto count = per_peer_.find(peer);
    if (count != per_peer_.end() && count->second >= limits_.connections_per_peer && !evict_oldest(peer)) {
      return false;
    }
    return conns_.size() < limits_.connections || evict_oldest(std::nullopt);
  }

  bool evict_oldest(std::optional<uint32_t> peer) {
    for (const auto& conn : conns_) {
      if (conn->state != Conn::State::Reading || (peer && conn->peer != *peer)) continue;
      std::shared_ptr<Conn> victim = conn;
      forget(*victim);
      victim->close();
      return true;
    }
    return false;
  }

  void forget(Conn& conn) {
    if (!conn.listed) return;
    conn.listed = false;
    auto count = per_peer_.find(conn.peer);
    if (--count->second == 0) per_peer_.erase(count);
    conns_.erase(conn.place);
    if (conns_.empty() && stopping()) grace_.cancel();
  }

  // On the I/O thread, once stop() has set the hub's flag: connections
  // between requests close now; calls waiting for replies are answered 503
  // and streams write their last chunk; whatever is still open after the
  // grace is cut off.
  void begin_stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    backoff_.cancel();
    work_.reset();
    for (const auto& conn : conns_) {
      if (conn->state == Conn::State::Reading) {
        conn->close();
      } else {
        conn->signal.cancel();
      }
    }
    if (conns_.empty()) return;
    grace_.expires_after(std::min(kStopGrace, limits_.write));
    grace_.async_wait([this](beast::error_code cancelled) {
      if (cancelled) return;
      for (const auto& conn : conns_) {
        conn->close();
        conn->signal.cancel();
      }
    });
  }

  // -- requests -------------------------------------------------------------

  net::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer(limits_.header_bytes + kFirstRead + kReadSlack);
    for (bool first = true; !stopping(); first = false) {
      conn->state = Conn::State::Reading;
      if (buffer.size() == 0) {
        const auto wait = first ? limits_.first_byte : limits_.keep_alive;
        const bool arrived = co_await await_first_byte(*conn, buffer, wait);
        if (!arrived) co_return;
      }
      conn->stream.expires_after(limits_.request);
      RequestParser request(limits_);
      beast::error_code ec;
      co_await bhttp::async_read_header(conn->stream, buffer, request, into(ec));
      if (ec) {
        if (auto answer = read_failure(ec)) co_await refuse(*conn, std::move(*answer));
        co_return;
      }
      conn->state = Conn::State::Busy;
      const bool again = co_await handle(conn, buffer, request);
      if (!again) co_return;
    }
  }

  // False when the connection was closed or the time ran out.
  net::awaitable<bool> await_first_byte(Conn& conn, beast::flat_buffer& buffer, std::chrono::milliseconds wait) {
    conn.stream.expires_after(wait);
    beast::error_code ec;
    size_t n = co_await conn.stream.async_read_some(buffer.prepare(kFirstRead), into(ec));
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // Serves one request whose head has arrived. True when the connection
  // may carry another.
  net::awaitable<bool> handle(std::shared_ptr<Conn> conn, beast::flat_buffer& buffer, RequestParser& request) {
    const std::string_view target = request.target;
    const size_t query_at = target.find('?');
    const std::string_view query = query_at == std::string_view::npos ? "" : target.substr(query_at + 1);
    const std::optional<std::string> path = percent_decode(target.substr(0, query_at));
    const bool invoking = path == kInvokePath;
    std::optional<Answer> refused = refusal(conn->peer, request, path.value_or(""), query);
    // Only a call has a body; what else comes with one is refused unread.
    if (!refused && request.method != (invoking ? bhttp::verb::post : bhttp::verb::get)) {
      refused = error_answer(405, "method not allowed");
    }
    if (!refused && !request.is_done() &&
        (!invoking || request.content_length().value_or(0) > limits_.body_bytes)) {
      refused = error_answer(413, "request body too large");
    }
    if (refused) {
      co_await refuse(*conn, std::move(*refused));
      co_return false;
    }
    Answer answer;
    if (invoking) {
      request.body_limit(limits_.body_bytes);
      beast::error_code ec;
      co_await bhttp::async_read(conn->stream, buffer, request, into(ec));
      if (ec) {
        if (auto failure = read_failure(ec)) co_await refuse(*conn, std::move(*failure));
        co_return false;
      }
      answer = co_await invoke(conn, request.body);
    } else if (path == kEventsPath) {
      std::string label = query_value(query, "label").value_or("");
      co_await serve_events(conn, std::move(label));
      co_return false;
    } else {
      answer = asset(path);
    }
    const bool again = request.keep_alive() && !stopping();
    const bool sent = co_await respond(*conn, std::move(answer), again);
    co_return sent && again;
  }

  // Peer, Host, Origin and key checks for every request, before its body
  // is read: the answer it is refused with, or nothing.
  std::optional<Answer> refusal(uint32_t peer, const RequestParser& request, std::string_view path,
                                std::string_view query) const {
    if (peer != kLoopbackAddress) return error_answer(403, "forbidden peer");
    if (request.host.count != 1 || !own_authority(request.host.value)) return error_answer(403, "forbidden host");
    if (request.origin.count > 1 || (request.origin.count == 1 && !own_origin(request.origin.value))) {
      return error_answer(403, "forbidden origin");
    }
    std::optional<std::string> key;
    if (path == kInvokePath) {
      if (request.key.count == 1) key = request.key.value;
    } else if (path == kEventsPath) {
      key = query_value(query, "key");
    } else {
      return std::nullopt;  // the pages themselves need no key
    }
    if (!key || !same_secret(*key, secret_)) return error_answer(401, "missing or wrong key");
    return std::nullopt;
  }

  bool own_authority(std::string_view host) const {
    std::string lower = util::ascii_lower(host);
    return lower == fmt::format("127.0.0.1:{}", port_) || lower == fmt::format("localhost:{}", port_);
  }

  bool own_origin(std::string_view origin) const {
    std::string lower = util::ascii_lower(origin);
    return lower.starts_with("http://") && own_authority(std::string_view(lower).substr(7));
  }

  Answer asset(const std::optional<std::string>& decoded) const {
    std::optional<std::string> path = decoded ? asset_path(*decoded) : std::nullopt;
    if (!path) return error_answer(400, "bad path");
    std::optional<AssetData> data = assets_(*path);
    if (!data) return error_answer(404, "not found");
    return Answer{200, std::move(data->mime), std::move(data->body), true};
  }

  // -- answers --------------------------------------------------------------

  // False when the answer could not be written in time.
  net::awaitable<bool> respond(Conn& conn, Answer answer, bool keep_alive) {
    std::string fields = fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", answer.content_type, answer.body.size());
    if (answer.page) fields += fmt::format("Content-Security-Policy: {}\r\n", csp_);
    if (!keep_alive) fields += "Connection: close\r\n";
    conn.state = Conn::State::Busy;
    co_return co_await write(conn, answer_head(answer.status, fields), answer.body);
  }

  // Answers and ends the connection, whose request may not have been read
  // to its end.
  net::awaitable<void> refuse(Conn& conn, Answer answer) {
    const bool sent = co_await respond(conn, std::move(answer), false);
    if (!sent) co_return;
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.state = Conn::State::Reading;
    conn.stream.expires_after(kLingerTime);
    std::array<char, 4096> dropped;
    for (size_t total = 0; !ec && total < kLingerBytes;) {
      total += co_await conn.stream.async_read_some(net::buffer(dropped), into(ec));
    }
  }

  // -- commands -------------------------------------------------------------

  net::awaitable<Answer> invoke(std::shared_ptr<Conn> conn, const std::string& body) {
    auto call = parse_call(body);
    if (!call) co_return error_answer(400, call.error());
    const Command* command = app_.commands().find(call->cmd);
    if (command == nullptr) co_return rejection_answer(unknown_command_error(call->cmd));
    if (stopping()) co_return error_answer(503, kStopping);
    auto pending = std::make_shared<PendingCall>();
    ReplyFn reply = reply_to(conn, pending);
    if (command->runs_on_main()) {
      run_on_main(std::move(call->cmd), std::move(call->args), std::move(reply));
    } else if (!app_.dispatch(call->cmd, std::move(call->args), reply)) {  // answered on the task runtime
      reply(std::unexpected(unknown_command_error(call->cmd)));
    }
    std::optional<Reply> result = co_await await_reply(*conn, *pending);
    if (!result) co_return error_answer(503, kStopping);
    if (!*result) co_return rejection_answer(result->error());
    OrderedJson ok;
    ok["ok"] = true;
    ok["value"] = std::move(**result);
    co_return json_answer(200, compact_json(ok));
  }

  // Keeps the reply and wakes the connection; once stopping, the reply is
  // dropped (stop() has answered the call).
  ReplyFn reply_to(const std::shared_ptr<Conn>& conn, std::shared_ptr<PendingCall> call) const {
    return [hub = hub_, call = std::move(call), conn = std::weak_ptr<Conn>(conn)](Reply reply) {
      std::lock_guard lock(hub->mutex);
      if (hub->stopping) return;
      call->reply = std::move(reply);
      net::post(hub->io, [conn] {
        if (auto waiting = conn.lock()) waiting->signal.cancel();
      });
    };
  }

  // Window commands run on the main thread; posted from here, so one that
  // waits there while the bridge stops is dropped instead.
  void run_on_main(std::string cmd, nlohmann::json args, ReplyFn reply) {
    app_.post_main([&app = app_, hub = hub_, cmd = std::move(cmd), args = std::move(args),
                    reply = std::move(reply)]() mutable {
      {
        std::lock_guard lock(hub->mutex);
        if (hub->stopping) return;  // answered 503 already: do not run it any more
      }
      if (!app.dispatch(cmd, std::move(args), reply)) reply(std::unexpected(unknown_command_error(cmd)));
    });
  }

  // The reply, or nothing when the bridge stops first (the main loop may be
  // gone, so nothing else would end the wait).
  net::awaitable<std::optional<Reply>> await_reply(Conn& conn, PendingCall& call) {
    conn.state = Conn::State::Waiting;
    for (;;) {
      std::optional<Reply> reply;
      bool stop = false;
      {
        std::lock_guard lock(hub_->mutex);
        reply = std::move(call.reply);
        stop = hub_->stopping;
      }
      if (reply || stop) co_return reply;
      conn.signal.expires_at(net::steady_timer::time_point::max());
      beast::error_code ec;
      co_await conn.signal.async_wait(into(ec));
    }
  }

  // -- event streams --------------------------------------------------------

  // Serves one event stream until its reader leaves, falls too far behind
  // or the bridge stops; the connection ends with it.
  net::awaitable<void> serve_events(std::shared_ptr<Conn> conn, std::string label) {
    auto queue = std::make_shared<EventQueue>();
    queue->label = std::move(label);
    queue->conn = conn;
    {
      std::lock_guard lock(hub_->mutex);
      if (!hub_->stopping) hub_->streams.push_back(queue);
    }
    if (stopping()) {
      co_await refuse(*conn, error_answer(503, kStopping));
      co_return;
    }
    conn->state = Conn::State::Streaming;
    if (co_await open_stream(*conn)) {
      // A reader sends nothing after its request, so any input or the end
      // of its side means it left.
      conn->stream.expires_never();
      net::co_spawn(hub_->io, watch_reader(conn), [](std::exception_ptr) {});
      co_await pump(*conn, *queue);
    }
    std::lock_guard lock(hub_->mutex);
    hub_->streams.remove(queue);
  }

  net::awaitable<bool> open_stream(Conn& conn) {
    const std::string head =
        answer_head(200, "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n");
    co_return co_await write(conn, head, chunk(": ready\n\n"));  // tells the reader it is subscribed
  }

  static net::awaitable<void> watch_reader(std::shared_ptr<Conn> conn) {
    std::array<char, 64> input;
    beast::error_code ec;
    co_await conn->stream.async_read_some(net::buffer(input), into(ec));
    conn->reader_left = true;
    conn->signal.cancel();
  }

  net::awaitable<void> pump(Conn& conn, EventQueue& queue) {
    bool heartbeat_due = false;
    for (;;) {
      std::vector<std::shared_ptr<const std::string>> messages;
      bool overflowed = false, stop = false;
      {
        std::lock_guard lock(hub_->mutex);
        messages.swap(queue.messages);
        queue.bytes = 0;
        overflowed = queue.overflowed;
        stop = hub_->stopping;
      }
      if (conn.reader_left) co_return;
      if (overflowed) http_bridge_log()->warn("HTTP bridge: the event stream of window \"{}\" fell behind and ends", queue.label);
      if (stop || overflowed) {
        co_await write(conn, kLastChunk);
        co_return;
      }
      std::string out;
      for (const auto& message : messages) out += *message;
      if (out.empty() && heartbeat_due) out = ": heartbeat\n\n";
      heartbeat_due = false;
      if (!out.empty()) {
        const bool sent = co_await write(conn, chunk(out));
        if (!sent) co_return;
        continue;
      }
      conn.signal.expires_after(limits_.heartbeat);
      beast::error_code ec;
      co_await conn.signal.async_wait(into(ec));
      heartbeat_due = !ec;  // the wait ran out rather than being woken
    }
  }

  // Writes `head` and `body` within the write deadline; false when it ran
  // out or the connection failed.
  net::awaitable<bool> write(Conn& conn, std::string_view head, std::string_view body = {}) {
    conn.stream.expires_after(limits_.write);
    const std::array<net::const_buffer, 2> parts{net::buffer(head.data(), head.size()),
                                                 net::buffer(body.data(), body.size())};
    beast::error_code ec;
    co_await net::async_write(conn.stream, parts, into(ec));
    co_return !ec;
  }

  App& app_;
  AssetProvider assets_;
  std::string csp_;
  BridgeLimits limits_;
  std::string secret_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  // The rest is used on the I/O thread only (and by listen() before it runs).
  tcp::acceptor acceptor_{hub_->io};
  net::steady_timer backoff_{hub_->io};
  net::steady_timer grace_{hub_->io};
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(hub_->io);
  std::list<std::shared_ptr<Conn>> conns_;  // oldest first
  std::unordered_map<uint32_t, size_t> per_peer_;
  int port_ = 0;
  std::optional<ListenerId> sink_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<HttpBridge>, std::string> HttpBridge::start(App& app, AssetProvider assets,
                                                                           std::string content_security_policy,
                                                                           BridgeLimits limits) {
  std::string secret = random_secret();
  if (secret.empty()) return std::unexpected(std::string("no random bytes for the HTTP bridge's key"));
  auto bridge = std::make_unique<Bridge>(app, std::move(assets), std::move(content_security_policy), limits,
                                         std::move(secret));
  if (auto listening = bridge->listen(); !listening) return std::unexpected(listening.error());
  return bridge;
}

bool http_bridge_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--http-bridge") return true;
  }
  const char* env = std::getenv("QUIL_HTTP_BRIDGE");
  return env != nullptr && std::string_view(env) == "1";
}

}  // namespace quil::shell
