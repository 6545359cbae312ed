#include "support/headless_app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/client.hpp"
#include "support/child_process.hpp"
#include "util/json.hpp"

namespace quil::testing {

namespace {

constexpr std::string_view kUrlPrefix = "QUIL_BRIDGE_URL=";
constexpr auto kStopGrace = std::chrono::seconds(30);

// The URL of the first complete "QUIL_BRIDGE_URL=" line in text.
std::optional<std::string> find_url(std::string_view text) {
  size_t at = 0;
  while ((at = text.find(kUrlPrefix, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(text.substr(at + kUrlPrefix.size(), end - at - kUrlPrefix.size()));
    }
    at += kUrlPrefix.size();
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path quil_binary() {
  if (const char* dir = std::getenv("QUIL_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir) / "quil";
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "quil";
}

std::expected<std::unique_ptr<HeadlessApp>, std::string> HeadlessApp::start(const std::filesystem::path& binary,
                                                                          const std::vector<std::string>& args,
                                                                          std::vector<std::string> env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn_program(binary, args, std::move(env), {.out = fds[1], .err = fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::unique_ptr<HeadlessApp> app(new HeadlessApp());
  app->pid_ = *pid;
  app->reader_ = std::thread([raw = app.get(), fd = fds[0]] { raw->read_output(fd); });
  return app;
}

void HeadlessApp::read_output(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      closed_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

HeadlessApp::~HeadlessApp() {
  if (pid_ > 0 && !reaped_) stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> HeadlessApp::wait_for_url(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> url;
  changed_.wait_for(lock, limit, [&] {
    url = find_url(output_);
    return url.has_value() || closed_;
  });
  return url;
}

int HeadlessApp::stop(int signal) {
  if (pid_ <= 0 || reaped_) return status_;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  drain_output();
  return status_;
}

int HeadlessApp::wait() {
  if (pid_ <= 0 || reaped_) return status_;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  drain_output();
  return status_;
}

void HeadlessApp::drain_output() {
  // The child has exited, but the reader may not have taken its last lines
  // off the pipe yet: wait for the end of the pipe (bounded, in case a
  // grandchild still holds it open).
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
}

std::string HeadlessApp::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::expected<nlohmann::json, std::string> invoke_bridge(const std::string& url, const std::string& cmd,
                                                         const nlohmann::json& args) {
  return invoke_bridge_body(url, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
}

std::expected<nlohmann::json, std::string> invoke_bridge_body(const std::string& url, std::string body) {
  size_t hash = url.find("/#key=");
  if (hash == std::string::npos) return std::unexpected("not a bridge URL: " + url);
  std::string base = url.substr(0, hash);
  std::string key = url.substr(hash + 6);
  auto client = http::Client::build(30);
  if (!client) return std::unexpected(client.error().message());
  auto request = http::Request::post(base + "/__quil/invoke");
  request.header("X-Quil-Key", key).bytes(std::move(body), "application/json");
  auto response = client->send(request);
  if (!response) return std::unexpected(response.error().message());
  if (response->status != 200) return std::unexpected("HTTP " + std::to_string(response->status));
  auto answer = util::parse_json(response->body);
  if (!answer) return std::unexpected("not JSON: " + response->body);
  return answer;
}

}  // namespace quil::testing
