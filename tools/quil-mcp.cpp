// quil-mcp: the read-only meeting-store server for AI assistants, speaking
// JSON-RPC over standard input and output. Standard output carries protocol
// messages only, so every log line goes to standard error.
#include <cstdio>
#include <string_view>

#include "util/log.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("quil-mcp %s\n", QUIL_VERSION);
    return 0;
  }
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  quil::util::logger("quil::mcp")->warn("the meeting-store tools are not built yet; exiting");
  return 0;
}
