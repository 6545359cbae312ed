// quil-mcp: the read-only meeting-store server for AI assistants, speaking
// newline-delimited JSON-RPC over standard input and output (mcp/server.hpp).
// Standard output carries protocol lines only; log lines go to standard
// error. The program ends with status 0 when its input ends, or on SIGTERM
// or SIGINT.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "mcp/server.hpp"
#include "mcp/store.hpp"
#include "util/log.hpp"

namespace {

int g_no_input = -1;

// SIGTERM or SIGINT turns standard input into an empty one, so the reading
// loop meets the end of its input and the program ends the ordinary way: the
// store is closed and the -wal and -shm files it made go with it. An
// interrupted read is retried by the stream and then finds /dev/null. A
// second signal ends the program at once.
void end_input(int) {
  if (g_no_input >= 0) (void)::dup2(g_no_input, STDIN_FILENO);
}

void end_input_on_stop_signals() {
  g_no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = end_input;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction before {};
    // A signal the starter chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("quil-mcp %s\n", QUIL_VERSION);
    return 0;
  }
  // A client that closes our output must not end the loop: replies are lost,
  // and reading goes on until the input ends.
  std::signal(SIGPIPE, SIG_IGN);
  end_input_on_stop_signals();
  // Each request allocates and frees a few hundred kilobytes (the store's
  // temporary sort trees, the reply text). With the allocator's defaults the
  // freed top of the heap goes back to the system after every request and
  // the next request faults it in again, page by page; keeping up to 16 MB
  // of free heap and serving blocks up to 4 MB from it makes a warm request
  // touch only memory it already has.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // One heap for every thread: the store's warm-up touches free heap while
  // the server waits, and the requests on the main thread then use it.
  mallopt(M_ARENA_MAX, 1);
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  quil::mcp::Store store(quil::mcp::resolve_db_path());
  quil::mcp::serve(store, std::cin, std::cout);
  return 0;
}
