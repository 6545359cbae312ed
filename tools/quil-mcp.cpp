// quil-mcp: the read-only meeting-store server for AI assistants, speaking
// newline-delimited JSON-RPC over standard input and output (mcp/server.hpp).
// Standard output carries protocol lines only; log lines go to standard
// error. The program ends with status 0 when its input ends.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "mcp/server.hpp"
#include "mcp/store.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("quil-mcp %s\n", QUIL_VERSION);
    return 0;
  }
  // A client that closes our output must not end the loop: replies are lost,
  // and reading goes on until the input ends.
  std::signal(SIGPIPE, SIG_IGN);
  // Each request allocates and frees a few hundred kilobytes (the store's
  // temporary sort trees, the reply text). With the allocator's defaults the
  // freed top of the heap goes back to the system after every request and
  // the next request faults it in again, page by page; keeping up to 16 MB
  // of free heap and serving blocks up to 4 MB from it makes a warm request
  // touch only memory it already has.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  quil::mcp::Store store(quil::mcp::resolve_db_path());
  quil::mcp::serve(store, std::cin, std::cout);
  return 0;
}
