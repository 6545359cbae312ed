#include "support/mcp_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/child_process.hpp"
#include "support/headless_app.hpp"

namespace quil::testing {

std::filesystem::path quil_mcp_binary() { return quil_binary().parent_path() / "quil-mcp"; }

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<std::unique_ptr<McpProcess>, std::string> McpProcess::start(const std::filesystem::path& binary,
                                                                          std::vector<std::string> env) {
  // A child that has ended must fail our writes, not end this program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  auto pid = spawn_program(binary, {}, std::move(env), {.in = in[0], .out = out[1], .err = err[1]});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::unique_ptr<McpProcess> child(new McpProcess());
  child->in_ = in[1];
  child->out_ = out[0];
  child->err_ = err[0];
  if (!pid) return std::unexpected(pid.error());
  child->pid_ = *pid;
  ::fcntl(child->err_, F_SETFL, O_NONBLOCK);
  return child;
}

McpProcess::~McpProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

bool McpProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> McpProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (size_t end = out_buffer_.find('\n'); end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{.fd = out_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the child closed its output
    out_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

void McpProcess::close_input() { close_fd(in_); }

void McpProcess::close_output() { close_fd(out_); }

int McpProcess::wait() {
  if (!reaped_ && pid_ > 0) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

void McpProcess::drain_errors(bool until_end) {
  if (err_ < 0) return;
  if (until_end) ::fcntl(err_, F_SETFL, 0);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    err_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

std::string McpProcess::error_output() {
  drain_errors(reaped_);
  return err_buffer_;
}

}  // namespace quil::testing
