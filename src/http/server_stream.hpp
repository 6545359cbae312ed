// A buffered socket stream for cpp-httplib's request parser, for servers
// that serve each connection themselves: httplib's own connection loop
// waits out the whole keep-alive time before it notices a stop.
//
// Include only from .cpp files compiled with cpp-httplib's flags (the HTTP
// bridge and the tests' fake server); nothing else should see httplib.h.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace quil::http {

// Waits until fd is ready for `events` or wake_fd (-1: none) becomes
// readable. True only when fd is ready; fd wins when both are.
inline bool wait_ready(int fd, short events, int wake_fd, int timeout_ms) {
  std::array<pollfd, 2> fds{pollfd{.fd = fd, .events = events, .revents = 0},
                            pollfd{.fd = wake_fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[0].revents != 0;
  }
}

// One accepted connection. Reads wait up to io_timeout_ms and give up as
// soon as wake_fd becomes readable; writes wait up to io_timeout_ms and are
// never cut short, so an answer written while stopping still goes out.
class ServerStream : public httplib::Stream {
 public:
  ServerStream(int sock, int wake_fd, int io_timeout_ms) : sock_(sock), wake_fd_(wake_fd), timeout_ms_(io_timeout_ms) {}

  bool is_readable() const override { return has_buffered() || wait_ready(sock_, POLLIN, wake_fd_, timeout_ms_); }
  bool is_writable() const override { return wait_ready(sock_, POLLOUT, -1, timeout_ms_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered()) {
      if (!wait_ready(sock_, POLLIN, wake_fd_, timeout_ms_)) return -1;
      ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

  // True when a pipelined request is already read in.
  bool has_buffered() const { return begin_ != end_; }
  // Waits for the next request of a kept-alive connection; false when the
  // peer left, idle_ms passed or wake_fd became readable.
  bool await_request(int idle_ms) const { return has_buffered() || wait_ready(sock_, POLLIN, wake_fd_, idle_ms); }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int rc = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int sock_;
  int wake_fd_;
  int timeout_ms_;
  std::array<char, 8192> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace quil::http
