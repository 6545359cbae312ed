#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace quil::testing {
namespace {

size_t content_length(const std::string& head) {
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    auto at = head.find(name);
    if (at != std::string::npos) return std::stoull(head.substr(at + name.size()));
  }
  return 0;
}

// Reads until the head and the announced body are in, the peer closes, or
// two seconds pass without a byte. Without keep_body only the head is kept.
std::string read_request(int fd, bool keep_body) {
  std::string data;
  std::vector<char> buffer(1 << 16);
  size_t head_size = 0, wanted = 0, received = 0;
  for (;;) {
    if (head_size == 0) {
      auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_size = head_end + 4;
        wanted = content_length(data.substr(0, head_end));
        received = data.size() - head_size;
        if (!keep_body) data.resize(head_size);
      }
    }
    if (head_size != 0 && received >= wanted) return data;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return data;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return data;
    if (head_size != 0) received += static_cast<size_t>(n);
    if (head_size == 0 || keep_body) data.append(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace

RawHttpServer::RawHttpServer(std::string reply, bool reset_after_reply, bool keep_bodies)
    : reply_(std::move(reply)), reset_(reset_after_reply), keep_bodies_(keep_bodies) {
  start();
}

RawHttpServer::RawHttpServer(std::string reply, Endless endless)
    : reply_(std::move(reply)), endless_(std::move(endless)), reset_(false), keep_bodies_(true) {
  start();
}

void RawHttpServer::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw HTTP server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawHttpServer::json_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void RawHttpServer::write_endless(int fd) const {
  size_t done = 0;  // of the current filler, so a slow reader still gets whole fillers
  while (!stopping_) {
    if (done == 0 && endless_.pause.count() > 0) {
      pollfd gone{fd, POLLIN, 0};  // the client closing ends the pause early
      if (::poll(&gone, 1, static_cast<int>(endless_.pause.count())) > 0) {
        char probe = 0;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
      }
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
    ssize_t n = ::send(fd, endless_.filler.data() + done, endless_.filler.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    done = (done + static_cast<size_t>(n)) % endless_.filler.size();
  }
}

void RawHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request = read_request(fd, keep_bodies_);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (!endless_.filler.empty()) write_endless(fd);
    if (reset_) {
      linger hard{1, 0};  // closing now sends a reset, not the end of the stream
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    ::close(fd);
  }
}

}  // namespace quil::testing
