#include "support/fake_http_server.hpp"

#include <httplib.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "http/server_stream.hpp"
#include "util/utf8.hpp"
#include "support/httplib_listener.hpp"

namespace quil::testing {
namespace {

constexpr std::chrono::milliseconds kMaxWait{2000};
constexpr std::chrono::milliseconds kKeepAlive{5000};
constexpr std::chrono::milliseconds kStopCheck{10};
constexpr int kIoTimeoutMs = 5000;
constexpr const char* kLoopback = "127.0.0.1";

// httplib files its peer addresses among the headers; they are not headers.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

FakeRequest record(const httplib::Request& req) {
  FakeRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [name, value] : req.headers) {
    if (!is_pseudo_header(name)) r.headers.emplace_back(name, value);
  }
  for (const auto& [name, value] : req.params) r.params.emplace_back(name, value);
  r.body = req.body;
  for (const auto& [name, file] : req.files) {
    r.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }
  r.remote_port = req.remote_port;
  return r;
}

std::optional<std::string> find_field(const FakeFields& fields, std::string_view name, bool any_case) {
  for (const auto& [key, value] : fields) {
    if (key == name || (any_case && util::ascii_lower(key) == util::ascii_lower(name))) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  return find_field(headers, name, true);
}

std::optional<std::string> FakeRequest::param(std::string_view name) const {
  return find_field(params, name, false);
}

// The shared state of the server's threads.
struct FakeHttpServer::Impl {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, Handler> routes;  // "METHOD /path"
  std::vector<FakeRequest> received;
  size_t connections = 0;
  size_t threads = 0;  // 0: cpp-httplib's default pool

  // Serves each connection itself instead of httplib's loop, which would
  // wait out the whole keep-alive time before noticing a stop: here an idle
  // connection checks for the stop every few milliseconds.
  class Server : public httplib::Server {
   public:
    explicit Server(Impl& impl) : impl_(impl) {}

   private:
    bool process_and_close_socket(socket_t sock) override {
      impl_.count_connection();
      int on = 1;  // headers and body go out in separate writes: no Nagle delay
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      http::ServerStream stream(sock, -1, kIoTimeoutMs);
      bool closed = false;
      while (!closed && (stream.has_buffered() || impl_.await_readable(sock))) {
        if (!process_request(stream, false, closed, nullptr)) break;
      }
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return true;
    }
    Impl& impl_;
  };

  Server server{*this};
  HttplibListener listener;
  int port = -1;

  void count_connection() {
    std::lock_guard lock(mutex);
    ++connections;
  }

  // Waits for the next request on a kept-alive connection; false when the
  // peer is gone, the keep-alive time ran out or the server stops.
  bool await_readable(int sock) {
    for (auto idle = std::chrono::milliseconds(0); idle < kKeepAlive; idle += kStopCheck) {
      pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
      if (stopped()) return false;
      int ready = ::poll(&p, 1, static_cast<int>(kStopCheck.count()));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  bool stopped() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Sleeps up to the capped duration; false when the server stops meanwhile.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::min(duration, kMaxWait), [&] { return stopping; });
  }

  Handler route(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex);
    auto found = routes.find(method + " " + path);
    return found == routes.end() ? Handler{} : found->second;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    FakeRequest request = record(req);
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
    }
    Handler handler = route(req.method == "HEAD" ? "GET" : req.method, req.path);
    FakeResponse answer = handler ? handler(request)
                                  : FakeResponse{.status = 404,
                                                 .body = "no fake route for " + req.method + " " + req.path,
                                                 .content_type = "text/plain"};
    if (answer.delay.count() > 0 && !wait(answer.delay)) return;
    fill(answer, res);
  }

  void fill(const FakeResponse& answer, httplib::Response& res) {
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.chunks.empty()) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        answer.content_type, [this, next, chunks = answer.chunks, interval = answer.chunk_interval](
                                 size_t, httplib::DataSink& sink) {
          if (*next > 0 && interval.count() > 0 && !wait(interval)) return false;
          const std::string& chunk = chunks[*next];
          if (!sink.write(chunk.data(), chunk.size())) return false;
          if (++*next == chunks.size()) sink.done();
          return true;
        });
  }

  void start() {
    httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    if (threads > 0) {
      server.new_task_queue = [n = threads] { return new httplib::ThreadPool(n); };
    }
    server.Get(".*", handler).Post(".*", handler).Put(".*", handler);
    server.Patch(".*", handler).Delete(".*", handler).Options(".*", handler);
    port = server.bind_to_any_port(kLoopback);
    if (port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
    listener.start(server);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    listener.stop();
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

FakeHttpServer::FakeHttpServer(size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->threads = threads;
  impl_->start();
}

FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const { return fmt::format("http://{}:{}", kLoopback, port()); }

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[method + " " + path] = std::move(handler);
}

void FakeHttpServer::on(std::string method, std::string path, FakeResponse fixed) {
  on(std::move(method), std::move(path), [fixed = std::move(fixed)](const FakeRequest&) { return fixed; });
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace quil::testing
