#include "http/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/html.hpp"
#include "util/percent_encoding.hpp"

namespace quil::http {
namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this is no browser's redirect.
constexpr size_t kMaxHeadBytes = 8192;
// Connections served at once, so a flood of sockets cannot exhaust
// descriptors while the user signs in. A slot is never kept for a socket
// that has said nothing: when all are taken, a new connection replaces the
// oldest, so idle local connections cannot lock the browser out.
constexpr size_t kMaxConnections = 32;
// Connections taken in one turn of the loop. Every open connection is read
// between turns, so one just accepted (the browser's, its request already
// sent) is read before a flood of newer ones could push it out.
constexpr size_t kAcceptsPerTurn = 8;
// How long a page may take to leave for the browser.
constexpr auto kWriteTime = std::chrono::seconds(5);

std::string random_base64url(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator cannot fail once the system has booted; a
      // guessable verifier or state would be worse than stopping.
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  return util::base64_encode(std::span<const uint8_t>(buffer.data(), buffer.size()), util::Base64Alphabet::UrlSafe);
}

std::string error_text(int error) { return std::string(std::strerror(error)); }

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(query_decode(piece), std::string());
    } else {
      params.emplace_back(query_decode(piece.substr(0, eq)), query_decode(piece.substr(eq + 1)));
    }
  }
  return params;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void send_all(int fd, std::string_view data) {
  auto deadline = Clock::now() + kWriteTime;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return;  // the browser went away: nothing more to tell it
  }
}

void answer(int fd, int status, std::string_view body) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Bad Request", body.size(), body);
  send_all(fd, reply);
  ::shutdown(fd, SHUT_WR);
}

std::string failure_page(const OAuthWaitOptions& options, std::string_view detail) {
  return fmt::format("<!doctype html><meta charset=\"utf-8\"><h1>{}</h1><p>{}</p>",
                     util::html_escape(options.failure_heading), util::html_escape(detail));
}

constexpr std::string_view kBadRequestPage = "<!doctype html><title>400</title><h1>400 Bad Request</h1>";

struct Connection {
  Fd fd;
  std::string head;
  Clock::time_point deadline;
};

// What one complete request head means for the wait.
struct Verdict {
  enum class Kind { Reject, Code, Denied } kind = Kind::Reject;
  std::vector<std::pair<std::string, std::string>> params;
  std::string error;
};

Verdict judge(std::string_view head, std::string_view path, std::string_view state) {
  size_t line_end = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || line.substr(0, sp1) != "GET") return {};
  size_t sp2 = line.find(' ', sp1 + 1);
  std::string_view target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
  size_t question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != path) return {};
  std::string_view query = target.substr(question + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

  Verdict verdict;
  verdict.params = parse_query(query);
  int states = 0;
  bool state_ok = false;
  const std::string* code = nullptr;
  const std::string* error = nullptr;
  for (const auto& [key, value] : verdict.params) {
    if (key == "state") {
      ++states;
      state_ok = same_secret(value, state);
    } else if (key == "code" && code == nullptr) {
      code = &value;
    } else if (key == "error" && error == nullptr) {
      error = &value;
    }
  }
  if (states != 1 || !state_ok) return {};
  if (error != nullptr) {
    verdict.kind = Verdict::Kind::Denied;
    verdict.error = *error;
  } else if (code != nullptr && !code->empty()) {
    verdict.kind = Verdict::Kind::Code;
  } else {
    return {};
  }
  return verdict;
}

int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

using WaitOutcome = std::expected<OAuthCallback, OAuthWaitError>;

// Reads what the connection has sent so far, up to just past the head
// limit; true when the peer has closed its side (or reset).
bool read_available(Connection& c) {
  char buffer[4096];
  while (c.head.size() <= kMaxHeadBytes) {
    ssize_t n = ::recv(c.fd.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      c.head.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // end of stream or a reset
  }
  return false;
}

bool head_complete(const std::string& head) {
  return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

// Answers a request whose head is complete or past the limit; the wait's
// outcome when the request ends it.
std::optional<WaitOutcome> answer_request(Connection& c, bool complete, std::string_view path, std::string_view state,
                                          const OAuthWaitOptions& options, Clock::time_point now) {
  Verdict verdict = complete ? judge(c.head, path, state) : Verdict{};
  switch (verdict.kind) {
    case Verdict::Kind::Code: {
      OAuthCallback callback{std::move(verdict.params)};
      if (options.complete) {
        if (auto done = options.complete(callback); !done) {
          answer(c.fd.get(), 400, failure_page(options, done.error()));
          return callback;
        }
      }
      answer(c.fd.get(), 200, options.success_html);
      return callback;
    }
    case Verdict::Kind::Denied:
      answer(c.fd.get(), 400, failure_page(options, verdict.error));
      return std::unexpected(OAuthWaitError{OAuthWaitError::Kind::Denied, std::move(verdict.error)});
    case Verdict::Kind::Reject:
      answer(c.fd.get(), 400, kBadRequestPage);
      c.deadline = now;  // answered: closed at the top of the loop
      break;
  }
  return std::nullopt;
}

// Requests on connections already open, in arrival order; ready[i] is
// connection i's poll result.
std::optional<WaitOutcome> serve_connections(std::vector<Connection>& connections, std::span<const pollfd> ready,
                                             std::string_view path, std::string_view state,
                                             const OAuthWaitOptions& options, Clock::time_point now) {
  for (size_t i = 0; i < connections.size(); ++i) {
    if (ready[i].revents == 0) continue;
    Connection& c = connections[i];
    const bool closed = read_available(c);
    const bool complete = head_complete(c.head);
    if (!complete && c.head.size() <= kMaxHeadBytes) {
      if (closed) c.deadline = now;  // gone before finishing its request
      continue;
    }
    if (auto outcome = answer_request(c, complete, path, state, options, now)) return outcome;
  }
  return std::nullopt;
}

// Takes the connections waiting on the listener, at most a turn's worth.
std::expected<void, OAuthWaitError> accept_connections(int listener, std::vector<Connection>& connections,
                                                       const OAuthWaitOptions& options, Clock::time_point now) {
  // Answered connections wait at the top of the loop to be closed; they
  // are no one to make room from.
  std::erase_if(connections, [now](const Connection& c) { return c.deadline <= now; });
  for (size_t taken = 0; taken < kAcceptsPerTurn;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) break;
      if (errno == EMFILE || errno == ENFILE) break;  // wait for our own connections to close
      return std::unexpected(OAuthWaitError{OAuthWaitError::Kind::Failed, "accept: " + error_text(errno)});
    }
    ++taken;
    // Full: the oldest goes. A browser sends its request at once, so the
    // oldest is the one least likely to be the browser.
    if (connections.size() >= kMaxConnections) connections.erase(connections.begin());
    connections.push_back(Connection{Fd(fd), {}, Clock::now() + options.idle});
  }
  return {};
}

}  // namespace

Pkce make_pkce() {
  Pkce pkce;
  pkce.verifier = random_base64url(32);
  pkce.challenge = pkce_challenge(pkce.verifier);
  return pkce;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return util::base64_encode(std::span<const uint8_t>(digest, sizeof(digest)), util::Base64Alphabet::UrlSafe);
}

std::string random_state() { return random_base64url(32); }

std::string query_decode(std::string_view text) { return util::percent_decode(text, /*plus_as_space=*/true); }


std::optional<std::string> OAuthCallback::param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string OAuthCallback::code() const { return param("code").value_or(""); }

OAuthLoopback::OAuthLoopback(int fd, uint16_t port, std::string path, std::string state)
    : fd_(fd), port_(port), path_(std::move(path)), state_(std::move(state)) {}

OAuthLoopback::OAuthLoopback(OAuthLoopback&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      path_(std::move(other.path_)),
      state_(std::move(other.state_)) {}

OAuthLoopback& OAuthLoopback::operator=(OAuthLoopback&& other) noexcept {
  if (this != &other) {
    close_listener();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    path_ = std::move(other.path_);
    state_ = std::move(other.state_);
  }
  return *this;
}

OAuthLoopback::~OAuthLoopback() { close_listener(); }

void OAuthLoopback::close_listener() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<OAuthLoopback, std::string> OAuthLoopback::bind(uint16_t port, std::string path, std::string state) {
  auto fail = [port](int error) {
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error_text(error)));
  };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno);
  // Lets a fixed port be taken again while an earlier attempt's connections
  // linger in TIME_WAIT; Linux still refuses a port someone listens on.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(errno);
  if (::listen(fd.get(), 64) != 0) return fail(errno);
  socklen_t len = sizeof(addr);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno);
  return OAuthLoopback(fd.release(), ntohs(addr.sin_port), std::move(path), std::move(state));
}

std::string OAuthLoopback::redirect_uri() const { return fmt::format("http://127.0.0.1:{}{}", port_, path_); }

std::expected<OAuthCallback, OAuthWaitError> OAuthLoopback::wait(const OAuthWaitOptions& options,
                                                                  std::stop_token stop) && {
  using Kind = OAuthWaitError::Kind;
  Fd listener(std::exchange(fd_, -1));
  if (listener.get() < 0) return std::unexpected(OAuthWaitError{Kind::Failed, "the listener is closed"});
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return std::unexpected(OAuthWaitError{Kind::Failed, "eventfd: " + error_text(errno)});
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof(one));
  });

  const auto end = Clock::now() + options.total;
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  while (true) {
    if (stop.stop_requested()) return std::unexpected(OAuthWaitError{Kind::Cancelled, "sign-in cancelled"});
    auto now = Clock::now();
    // Silent connections (a browser's speculative connection, a probe) are
    // dropped once their time is up, so none can hold the wait.
    std::erase_if(connections, [now](const Connection& c) { return c.deadline <= now; });
    if (now >= end) {
      return std::unexpected(OAuthWaitError{
          Kind::TimedOut,
          fmt::format("no sign-in callback within {} s", std::chrono::ceil<std::chrono::seconds>(options.total).count())});
    }
    auto next = end;
    for (const auto& c : connections) next = std::min(next, c.deadline);

    polled.clear();
    polled.push_back({listener.get(), POLLIN, 0});
    polled.push_back({wake.get(), POLLIN, 0});
    for (const auto& c : connections) polled.push_back({c.fd.get(), POLLIN, 0});
    int ready = ::poll(polled.data(), polled.size(), millis_until(next, now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OAuthWaitError{Kind::Failed, "poll: " + error_text(errno)});
    }
    if (ready == 0) continue;
    if (polled[1].revents != 0) continue;  // the stop token fired

    if (auto outcome = serve_connections(connections, std::span<const pollfd>(polled).subspan(2), path_, state_,
                                         options, now)) {
      return std::move(*outcome);
    }
    if (polled[0].revents & POLLIN) {
      if (auto accepted = accept_connections(listener.get(), connections, options, now); !accepted) {
        return std::unexpected(std::move(accepted.error()));
      }
    }
  }
}

}  // namespace quil::http
