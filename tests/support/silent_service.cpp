#include "support/silent_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quil::testing {

SilentService::SilentService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("silent service: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd_);
    throw std::runtime_error("silent service: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentService::~SilentService() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentService::url() const { return "http://" + host_port(); }

std::string SilentService::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace quil::testing
