#include "shell/http_bridge.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "http/server_stream.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::shell {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::string_view kInvokePath = "/__quil/invoke";
constexpr std::string_view kEventsPath = "/__quil/events";
constexpr size_t kSecretBytes = 32;
// A slow command answered when done holds one connection thread while it
// runs; the rest keep serving other calls and the pages' event streams.
constexpr size_t kThreads = 16;
constexpr int kIoTimeoutMs = 5000;
constexpr int kKeepAliveMs = 30000;
// A stream whose reader stopped reading is ended rather than left to grow.
constexpr size_t kMaxQueuedEvents = 4096;

auto log() { return util::logger("quil::shell"); }

// What the connection threads, the page sink and the main-thread work share.
// Held by shared pointers: work posted to the main thread may run (or be
// dropped) after the bridge is gone.
struct Hub {
  std::mutex mutex;
  std::condition_variable replies;       // a call got its reply, or stopping
  std::condition_variable streams_gone;  // a stream ended
  bool stopping = false;

  // A stream's connection thread sleeps in poll() on the stream's socket
  // and its wake descriptor, so it notices a reader that left as soon as
  // one leaves, not at the next write.
  struct Stream {
    explicit Stream(std::string label) : label(std::move(label)), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Stream() {
      if (wake_fd >= 0) ::close(wake_fd);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    void wake() const {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
    }

    std::string label;
    int wake_fd;
    std::deque<std::string> queue;  // ready-to-send event messages
    bool overflowed = false;
  };
  std::list<std::shared_ptr<Stream>> streams;
};

// One call waiting for its reply.
struct PendingCall {
  std::optional<Reply> reply;
  bool abandoned = false;  // the bridge stopped waiting: do not run it any more
};

// ---------------------------------------------------------------------------
// Connections

// Set by a refusal made before the request's body was read: the unread
// body would be taken for the next request, so the connection ends after
// the answer. Each connection is served on one thread from start to end.
thread_local bool t_close_after_answer = false;
// The socket of the connection this thread serves; event streams watch it.
thread_local int t_socket = -1;

// httplib's own connection loop waits out the whole keep-alive time before
// it notices a stop; this one wakes on the stop descriptor at once.
class Server : public httplib::Server {
 public:
  explicit Server(int stop_fd) : stop_fd_(stop_fd) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    int on = 1;  // headers and body leave in separate writes: no Nagle delay
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    http::ServerStream stream(sock, stop_fd_, kIoTimeoutMs);
    bool closed = false;
    t_close_after_answer = false;
    t_socket = sock;
    while (!closed && !t_close_after_answer && stream.await_request(kKeepAliveMs)) {
      if (!process_request(stream, false, closed, nullptr)) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }
  int stop_fd_;
};

// ---------------------------------------------------------------------------
// Requests

std::string random_secret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool same_secret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string error_body(std::string_view text) {
  OrderedJson body;
  body["ok"] = false;
  body["error"] = text;
  return compact_json(body);
}

void answer_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, "application/json");
}

void answer_error(httplib::Response& res, int status, std::string_view text) {
  answer_json(res, status, error_body(text));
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

struct ParsedCall {
  std::string cmd;
  nlohmann::json args;
};

std::expected<ParsedCall, std::string> parse_call(const std::string& body) {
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

enum class StreamWake { Ready, ReaderLeft, Stopping };

// Waits until the stream has events, the wait times out (time for a
// heartbeat), the bridge stops or the reader is gone. A reader sends nothing
// after its request, so any input or hang-up on the socket means it left.
StreamWake await_stream(int sock, int wake_fd, int stop_fd, std::chrono::milliseconds timeout) {
  std::array<pollfd, 3> fds{pollfd{.fd = sock, .events = POLLIN | POLLRDHUP, .revents = 0},
                            pollfd{.fd = wake_fd, .events = POLLIN, .revents = 0},
                            pollfd{.fd = stop_fd, .events = POLLIN, .revents = 0}};
  const auto timeout_ms = static_cast<int>(std::min<int64_t>(timeout.count(), std::numeric_limits<int>::max()));
  int n = 0;
  do {
    n = ::poll(fds.data(), fds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return StreamWake::ReaderLeft;
  if (fds[2].revents != 0) return StreamWake::Stopping;
  if (fds[0].revents != 0) return StreamWake::ReaderLeft;
  if (fds[1].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof(count));
  }
  return StreamWake::Ready;
}

std::string event_message(const std::string& event, const std::string& payload) {
  // The payload is already compact JSON, so the message is one data line.
  return fmt::format("data: {{\"event\":{},\"payload\":{}}}\n\n", compact_json(nlohmann::json(event)), payload);
}

// ---------------------------------------------------------------------------
// The bridge

class Bridge final : public HttpBridge {
 public:
  Bridge(App& app, AssetProvider assets, std::string csp, std::chrono::milliseconds heartbeat, std::string secret,
         int stop_fd)
      : app_(app),
        assets_(std::move(assets)),
        csp_(std::move(csp)),
        heartbeat_(heartbeat),
        secret_(std::move(secret)),
        stop_fd_(stop_fd),
        server_(stop_fd) {}

  ~Bridge() override {
    stop();
    ::close(stop_fd_);
  }

  std::string url() const override { return fmt::format("http://{}:{}/#key={}", kLoopback, port_, secret_); }
  int port() const override { return port_; }
  const std::string& secret() const override { return secret_; }

  std::expected<void, std::string> listen() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    server_.set_keep_alive_timeout(kKeepAliveMs / 1000);  // only announced: the loop above keeps the time
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto refused = refusal(req);
      if (!refused) return httplib::Server::HandlerResponse::Unhandled;
      answer_error(res, refused->first, refused->second);
      res.set_header("Connection", "close");
      t_close_after_answer = true;
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Post(std::string(kInvokePath),
                 [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == kEventsPath) {
        events(req, res);
      } else {
        asset(req, res);
      }
    });
    port_ = server_.bind_to_any_port(kLoopback);
    if (port_ <= 0) return std::unexpected(fmt::format("cannot listen on {}: {}", kLoopback, std::strerror(errno)));
    sink_ = app_.add_page_sink([hub = hub_](const std::string& target, const std::string& event,
                                            const std::string& payload) { deliver(*hub, target, event, payload); });
    listener_ = std::thread([this] {
      server_.listen_after_bind();
      listen_ended_ = true;
    });
    // The socket already queues connections; stop() works once the server
    // loop runs, so start() returns only then.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
    if (!server_.is_running()) {
      stop();
      return std::unexpected(std::string("the HTTP bridge stopped at once"));
    }
    log()->info("HTTP bridge listening on {}:{}", kLoopback, port_);
    return {};
  }

  void stop() override {
    {
      std::lock_guard lock(hub_->mutex);
      if (hub_->stopping) return;
      hub_->stopping = true;
    }
    hub_->replies.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
    {
      // httplib drops a stream without its closing chunk once the server is
      // stopped, so the streams end their bodies first (each wait for the
      // socket is bounded, so this ends even when a reader stalls).
      std::unique_lock lock(hub_->mutex);
      hub_->streams_gone.wait(lock, [&] { return hub_->streams.empty(); });
    }
    server_.stop();
    if (listener_.joinable()) listener_.join();
    if (sink_) app_.remove_page_sink(*sink_);
    log()->info("HTTP bridge stopped");
  }

 private:
  // Peer, Host, Origin and key checks for every request, before its body
  // is read: the status and text it is refused with, or nothing.
  std::optional<std::pair<int, std::string_view>> refusal(const httplib::Request& req) const {
    if (req.remote_addr != kLoopback) return std::pair{403, "forbidden peer"};
    if (req.get_header_value_count("Host") != 1 || !own_authority(req.get_header_value("Host"))) {
      return std::pair{403, "forbidden host"};
    }
    size_t origins = req.get_header_value_count("Origin");
    if (origins > 1 || (origins == 1 && !own_origin(req.get_header_value("Origin")))) {
      return std::pair{403, "forbidden origin"};
    }
    std::optional<std::string> key;
    if (req.path == kInvokePath) {
      if (req.has_header("X-Quil-Key")) key = req.get_header_value("X-Quil-Key");
    } else if (req.path == kEventsPath) {
      if (req.has_param("key")) key = req.get_param_value("key");
    } else {
      return std::nullopt;  // the pages themselves need no key
    }
    if (!key || !same_secret(*key, secret_)) return std::pair{401, "missing or wrong key"};
    return std::nullopt;
  }

  bool own_authority(const std::string& host) const {
    std::string lower = util::ascii_lower(host);
    return lower == fmt::format("127.0.0.1:{}", port_) || lower == fmt::format("localhost:{}", port_);
  }

  bool own_origin(const std::string& origin) const {
    std::string lower = util::ascii_lower(origin);
    return lower.starts_with("http://") && own_authority(lower.substr(7));
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    auto call = parse_call(req.body);
    if (!call) return answer_error(res, 400, call.error());
    const Command* command = app_.commands().find(call->cmd);
    if (command == nullptr) return answer_error(res, 200, unknown_command_text(call->cmd));
    std::optional<Reply> reply = command->kind == CommandKind::AtOnce
                                     ? run_at_once(std::move(call->cmd), std::move(call->args))
                                     : run_when_done(std::move(call->cmd), std::move(call->args));
    if (!reply) return answer_error(res, 503, "the HTTP bridge is stopping");
    if (!*reply) return answer_error(res, 200, reply->error());
    OrderedJson ok;
    ok["ok"] = true;
    ok["value"] = std::move(**reply);
    answer_json(res, 200, compact_json(ok));
  }

  ReplyFn reply_to(const std::shared_ptr<PendingCall>& call) const {
    return [hub = hub_, call](Reply reply) {
      std::lock_guard lock(hub->mutex);
      call->reply = std::move(reply);
      hub->replies.notify_all();
    };
  }

  // The host's rule: commands answered at once run on the main thread.
  std::optional<Reply> run_at_once(std::string cmd, nlohmann::json args) {
    auto call = std::make_shared<PendingCall>();
    app_.post_main([&app = app_, hub = hub_, call, reply = reply_to(call), cmd = std::move(cmd),
                    args = std::move(args)]() mutable {
      {
        std::lock_guard lock(hub->mutex);
        if (call->abandoned) return;
      }
      if (!app.dispatch(cmd, std::move(args), reply)) reply(std::unexpected(unknown_command_text(cmd)));
    });
    return await(call);
  }

  // Answered on a task runtime worker; this connection thread only waits.
  std::optional<Reply> run_when_done(std::string cmd, nlohmann::json args) {
    auto call = std::make_shared<PendingCall>();
    ReplyFn reply = reply_to(call);
    if (!app_.dispatch(cmd, std::move(args), reply)) reply(std::unexpected(unknown_command_text(cmd)));
    return await(call);
  }

  // The reply, or nothing when the bridge stops first (the main loop may be
  // gone, so nothing else would end the wait).
  std::optional<Reply> await(const std::shared_ptr<PendingCall>& call) {
    std::unique_lock lock(hub_->mutex);
    hub_->replies.wait(lock, [&] { return call->reply.has_value() || hub_->stopping; });
    if (call->reply) return std::move(call->reply);
    call->abandoned = true;
    return std::nullopt;
  }

  void asset(const httplib::Request& req, httplib::Response& res) const {
    std::optional<std::string> path = asset_path(req.path);
    if (!path) return answer_error(res, 400, "bad path");
    std::optional<AssetData> data = assets_(*path);
    if (!data) return answer_error(res, 404, "not found");
    res.status = 200;
    res.set_header("Content-Security-Policy", csp_);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(data->body), data->mime);
  }

  static void deliver(Hub& hub, const std::string& target, const std::string& event, const std::string& payload) {
    std::string message;
    std::lock_guard lock(hub.mutex);
    for (auto& stream : hub.streams) {
      if (!target.empty() && target != stream->label) continue;
      if (message.empty()) message = event_message(event, payload);
      stream->queue.push_back(message);
      if (stream->queue.size() > kMaxQueuedEvents) stream->overflowed = true;
      stream->wake();
    }
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    auto stream = std::make_shared<Hub::Stream>(req.get_param_value("label"));
    if (stream->wake_fd < 0) return answer_error(res, 503, "no descriptor for an event stream");
    {
      std::lock_guard lock(hub_->mutex);
      if (hub_->stopping) return answer_error(res, 503, "the HTTP bridge is stopping");
      hub_->streams.push_back(stream);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_chunked_content_provider(
        "text/event-stream",
        [hub = hub_, stream, sock = t_socket, stop_fd = stop_fd_, heartbeat = heartbeat_, opened = false](
            size_t, httplib::DataSink& sink) mutable {
          std::string out;
          if (!opened) {
            opened = true;
            out = ": ready\n\n";  // tells the reader the stream is subscribed
            return sink.write(out.data(), out.size());
          }
          switch (await_stream(sock, stream->wake_fd, stop_fd, heartbeat)) {
            case StreamWake::ReaderLeft: return false;
            case StreamWake::Stopping: sink.done(); return true;
            case StreamWake::Ready: break;
          }
          {
            std::lock_guard lock(hub->mutex);
            if (hub->stopping || stream->overflowed) {
              sink.done();
              return true;
            }
            if (stream->queue.empty()) out = ": heartbeat\n\n";
            for (; !stream->queue.empty(); stream->queue.pop_front()) out += stream->queue.front();
          }
          return sink.write(out.data(), out.size());
        },
        [hub = hub_, stream](bool) {
          std::lock_guard lock(hub->mutex);
          hub->streams.remove(stream);
          hub->streams_gone.notify_all();
        });
  }

  App& app_;
  AssetProvider assets_;
  std::string csp_;
  std::chrono::milliseconds heartbeat_;
  std::string secret_;
  int stop_fd_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  Server server_;
  int port_ = 0;
  std::optional<ListenerId> sink_;
  std::thread listener_;
  std::atomic<bool> listen_ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<HttpBridge>, std::string> HttpBridge::start(App& app, AssetProvider assets,
                                                                           std::string content_security_policy,
                                                                           std::chrono::milliseconds heartbeat) {
  std::string secret = random_secret();
  if (secret.empty()) return std::unexpected(std::string("no random bytes for the HTTP bridge's key"));
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return std::unexpected(fmt::format("cannot create the HTTP bridge: {}", std::strerror(errno)));
  auto bridge =
      std::make_unique<Bridge>(app, std::move(assets), std::move(content_security_policy), heartbeat,
                               std::move(secret), stop_fd);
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
