// The real program started as `quil --headless` in a child process, for
// tests and benchmarks that drive it through its HTTP bridge. Free of
// GoogleTest, so benchmarks can use it too.
//
//   auto app = HeadlessApp::start(binary, {"HOME=/tmp/x", "XDG_DATA_HOME=/tmp/x/data"});
//   if (!app->wait_for_url(std::chrono::seconds(10))) ... no bridge ...
//   auto reply = invoke_bridge(*app->url(), "get_meetings", {});
//   int status = app->stop(SIGTERM);  // waitpid status
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quil::testing {

// Where the test programs find `quil`: $QUIL_BINARY_DIR, else the folder
// above the running program's own (build/tests/.. or build/bench/..).
std::filesystem::path quil_binary();

class HeadlessApp {
 public:
  // Runs binary with args and exactly the environment env (NAME=VALUE
  // entries; PATH is added when missing), standard output and error read by
  // a thread of this object so the child never blocks on a full pipe.
  static std::expected<std::unique_ptr<HeadlessApp>, std::string> start(const std::filesystem::path& binary,
                                                                        const std::vector<std::string>& args,
                                                                        std::vector<std::string> env);
  ~HeadlessApp();  // kills the child when still running
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Waits until the child printed "QUIL_BRIDGE_URL=<url>", ended, or the time
  // ran out; the URL when it was printed.
  std::optional<std::string> wait_for_url(std::chrono::milliseconds limit);
  // Sends the signal and reaps the child: its waitpid status. A child still
  // alive 30 s later is killed (and then reports SIGKILL).
  int stop(int signal);
  // Waits for the child to end on its own, reaping it: its waitpid status.
  int wait();
  // Everything it wrote so far (standard output and error, interleaved).
  std::string output() const;
  // The child's process id (its threads are under /proc/<pid>/task).
  pid_t pid() const { return pid_; }

 private:
  HeadlessApp() = default;
  void read_output(int fd);
  void drain_output();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

// POSTs {"cmd", "args"} to the bridge at url ("http://127.0.0.1:PORT/#key=SECRET")
// with the key, and answers the JSON body; an error for a transport
// failure, a status other than 200 or a body that is no JSON.
std::expected<nlohmann::json, std::string> invoke_bridge(const std::string& url, const std::string& cmd,
                                                         const nlohmann::json& args);
// The same with the request body given as text, for bodies no JSON value of
// ours should be built for (nesting beyond what the program accepts).
std::expected<nlohmann::json, std::string> invoke_bridge_body(const std::string& url, std::string body);

}  // namespace quil::testing
