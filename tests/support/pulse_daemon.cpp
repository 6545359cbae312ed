#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/child_process.hpp"

namespace quil::testing {
namespace {

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

bool have_program(const std::string& name) { return !find_program(name).empty(); }

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start() {
  const std::string binary = find_program("pulseaudio");
  if (binary.empty() || !have_program("pactl")) return std::unexpected("pulseaudio is not installed");
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
  const auto dir = daemon->dir_.path();
  ::chmod(dir.c_str(), 0700);
  {
    std::ofstream config(dir / "daemon.pa");
    config << "load-module module-native-protocol-unix socket=" << (dir / "native").string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << kSpeakerSink << " rate=48000\n"
           << "load-module module-null-sink sink_name=" << kMicSink << " rate=48000\n"
           << "set-default-sink " << kSpeakerSink << "\n"
           << "load-module module-remap-source master=" << kMicSink << ".monitor source_name=" << kMicSource
           << " source_properties=device.description=Test-Microphone\n"
           << "set-default-source " << kMicSource << "\n";
  }
  const int log = ::open((dir / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = spawn_program(binary,
                           {"-n", "-F", (dir / "daemon.pa").string(), "--exit-idle-time=-1", "--daemonize=no",
                            "--use-pid-file=no", "--disallow-exit", "--log-target=stderr"},
                           daemon->env(), {-1, log, log});
  if (log >= 0) ::close(log);
  if (!pid) return std::unexpected(pid.error());
  daemon->pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemon->run("pactl", {"info"}) == 0) return daemon;
    if (::waitpid(daemon->pid_, nullptr, WNOHANG) == daemon->pid_) {
      daemon->pid_ = -1;
      return std::unexpected("pulseaudio exited at start; see its log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("pulseaudio did not answer within 15 s");
}

PulseDaemon::~PulseDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_status(pid_);
  }
}

std::string PulseDaemon::server() const { return "unix:" + (dir_.path() / "native").string(); }

std::vector<std::string> PulseDaemon::env() const {
  return {"PULSE_SERVER=" + server(), "XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string()};
}

int PulseDaemon::run(const std::string& program, const std::vector<std::string>& args) const {
  const std::string binary = find_program(program);
  if (binary.empty()) return -1;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = spawn_program(binary, args, env(), {-1, null, null});
  if (null >= 0) ::close(null);
  if (!pid) return -1;
  return wait_status(*pid);
}

bool PulseDaemon::suspend_microphone(bool suspended) const {
  return run("pactl", {"suspend-source", kMicSource, suspended ? "1" : "0"}) == 0;
}

}  // namespace quil::testing
