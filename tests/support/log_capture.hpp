// Collects the log lines every module writes while it lives, so a test can
// check what was (and was not) logged.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace quil::testing {

class LogCapture {
 public:
  // Lowers the named module logger ("quil::db") to debug until destroyed;
  // an empty name leaves every level as it is.
  explicit LogCapture(std::string_view debug_module = "");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far.
  std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> stream_;
  spdlog::sink_ptr sink_;
  std::string debug_module_;
  spdlog::level::level_enum old_level_ = spdlog::level::info;
};

}  // namespace quil::testing
