#include "support/killed_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quil::testing {

void stop_at_tripwire(int report_fd) {
  const char byte = 'k';
  (void)!::write(report_fd, &byte, 1);
  for (;;) ::pause();
}

::testing::AssertionResult kill_at_tripwire(const std::function<void(int report_fd)>& child) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);  // a child that never reaches its tripwire must not hang the suite
    child(fds[1]);
    ::_exit(3);  // the tripwire never fired
  }
  ::close(fds[1]);
  char byte = 0;
  ssize_t got = ::read(fds[0], &byte, 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != 1) return ::testing::AssertionFailure() << "the child ended before its tripwire, status " << status;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return ::testing::AssertionFailure() << "the child was not ended by the kill, status " << status;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quil::testing
