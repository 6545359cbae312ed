// A private D-Bus message bus for one test, run by dbus-daemon and stopped
// with the object.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.hpp"

namespace quil::pal {

// A private message bus with nothing on it but the bus itself. A bus that
// does not answer lets clients connect but delivers nothing to them, not
// even the reply to their first call.
class PrivateBus {
 public:
  PrivateBus(const std::filesystem::path& dir, bool answers) : socket_(dir / "bus") {
    auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type>"
                          << "<listen>unix:path=" << socket_.string() << "</listen>"
                          << "<auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                          << (answers ? "<allow eavesdrop=\"true\"/>" : "") << "</policy></busconfig>\n";
    auto started =
        quil::testing::spawn_program(kDaemon, {"--config-file=" + config.string(), "--nofork", "--nopidfile"},
                                     quil::testing::this_environment(), {}, quil::testing::ChildEnd::WithStarter);
    pid_ = started.value_or(-1);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits for the daemon to take connections (it starts in well under a
  // second). The socket's file appears when the daemon binds it, a moment
  // before it listens: a client connecting in between is refused.
  bool ready() const {
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      if (std::filesystem::exists(socket_) && accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

  // Whether a connection to the socket is taken now.
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof(at.sun_path)) {
      ::close(fd);
      return true;  // too long to test here; the client will say
    }
    path.copy(at.sun_path, path.size());
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
    ::close(fd);
    return taken;
  }

  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace quil::pal
