// The real quil-mcp in a child process, talked to over its standard input
// and output, for tests and benchmarks. Free of GoogleTest.
//
//   auto server = McpProcess::start(quil_mcp_binary(), {"QUIL_MCP_DB_PATH=/tmp/x/quil.db"});
//   (*server)->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   auto reply = (*server)->read_line(std::chrono::seconds(2));
//   (*server)->close_input();
//   int status = (*server)->wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::testing {

// quil-mcp beside quil (quil_binary()).
std::filesystem::path quil_mcp_binary();

class McpProcess {
 public:
  // Runs binary with exactly the environment env (NAME=VALUE entries; PATH
  // is added when missing). Standard error is kept for error_output().
  static std::expected<std::unique_ptr<McpProcess>, std::string> start(const std::filesystem::path& binary,
                                                                      std::vector<std::string> env);
  ~McpProcess();  // kills the child when still running
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  // Writes the bytes as they are; false when the child no longer reads.
  bool write(std::string_view bytes);
  // Writes line and "\n".
  bool send(std::string_view line) { return write(std::string(line) + "\n"); }
  // The next line the child wrote (without its "\n"), or nullopt when it
  // ended its output or the time ran out first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Ends the child's input, as a client does when it leaves.
  void close_input();
  // Closes our end of the child's output, so its further replies fail.
  void close_output();
  // Waits for the child to end on its own; its waitpid status.
  int wait();
  // Everything the child wrote to standard error so far.
  std::string error_output();
  pid_t pid() const { return pid_; }

 private:
  McpProcess() = default;
  void drain_errors(bool until_end);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_, err_buffer_;
};

}  // namespace quil::testing
