// quil: the desktop application's entry.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "db/db.hpp"
#include "util/log.hpp"

namespace {

// $XDG_DATA_HOME/com.quil.desktop, or ~/.local/share/com.quil.desktop.
std::filesystem::path app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / "com.quil.desktop";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/share/com.quil.desktop";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("quil %s\n", QUIL_VERSION);
    return 0;
  }
  ::umask(077);  // everything the application writes is the user's alone
  auto dir = app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "failed to create the data directory %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  quil::util::init_logging({.dir = dir / "logs", .file_name = "quil.log", .console = quil::util::LogConsole::Stdout});
  auto log = quil::util::logger("quil::app");
  auto conn = quil::db::init_db(dir);
  if (!conn) {
    log->critical("failed to initialise database: {}", conn.error().message());
    return 1;
  }
  log->info("store ready at {}", (dir / quil::db::kDbFileName).string());
  log->info("the window shell is not built yet; nothing more to run");
  return 0;
}
