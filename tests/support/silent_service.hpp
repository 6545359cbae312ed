// A loopback address that takes connections and never answers: the kernel
// completes each connection into the listening socket's queue, nobody ever
// accepts or reads, so a request sent there waits until the client gives
// up. For the service that never answers.
//
//   SilentService silent;
//   ... point the client at silent.url() ...
#pragma once

#include <string>

namespace quil::testing {

class SilentService {
 public:
  // Listening when constructed; throws std::runtime_error when it cannot.
  SilentService();
  ~SilentService();  // closes the socket: waiting clients see a reset
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  int port() const { return port_; }
  std::string url() const;        // "http://127.0.0.1:<port>"
  std::string host_port() const;  // "127.0.0.1:<port>"

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quil::testing
