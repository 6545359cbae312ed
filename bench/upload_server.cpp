#include "upload_server.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/raw_http_server.hpp"

namespace quil::bench {

UploadServer start_upload_server(const std::string& reply_json) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fd[0]);
    quil::testing::RawHttpServer server(quil::testing::RawHttpServer::json_reply(reply_json), false, false);
    std::string url = server.url();
    (void)::write(pipe_fd[1], url.data(), url.size());
    ::close(pipe_fd[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  char buffer[64] = {};
  ssize_t n = ::read(pipe_fd[0], buffer, sizeof(buffer));
  ::close(pipe_fd[0]);
  if (n <= 0) std::abort();
  return {child, std::string(buffer, static_cast<size_t>(n))};
}

void stop_upload_server(const UploadServer& server) {
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
}

long proc_status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

long reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return proc_status_kb("VmRSS:");
}

}  // namespace quil::bench
