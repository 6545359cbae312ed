// The session bus found through XDG_RUNTIME_DIR: its socket path becomes
// one escaped address value, whatever characters the folder holds.
#include "pal/session_bus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::pal {
namespace {


// A listening-capable Unix socket bound at path, closed (the file stays).
void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

TEST(SessionBusAddress, TheRuntimeSocketPathIsEscaped) {
  struct Case {
    std::string folder;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain-dir_1.x", "plain-dir_1.x"},
      {"a b,c=d;e", "a%20b%2Cc%3Dd%3Be"},
      {"バス", "%E3%83%90%E3%82%B9"},
  };
  quil::testing::TempDir root;
  for (const Case& c : cases) {
    const std::filesystem::path runtime = root.path() / c.folder;
    std::filesystem::create_directories(runtime);
    make_socket(runtime / "bus");
    quil::testing::ScopedEnv env;
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(session_bus_address(), "unix:path=" + root.path().string() + "/" + c.escaped + "/bus") << c.folder;
  }
}

TEST(SessionBusAddress, APublishedAddressWinsAndNoSocketMeansNoBus) {
  quil::testing::TempDir runtime;
  quil::testing::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(session_bus_address(), std::nullopt);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/x");
  EXPECT_EQ(session_bus_address(), "unix:abstract=/x");
}

}  // namespace
}  // namespace quil::pal
