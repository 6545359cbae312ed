// Collects the log lines every module writes while it lives, as
// "<level> <message>" lines, so a test can check what was (and was not)
// logged.
#pragma once

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace quil::testing {

class LogCapture {
 public:
  // The named module loggers ("quil::db") log every level until destroyed;
  // the others keep their levels.
  LogCapture(std::initializer_list<std::string_view> verbose_modules = {});
  explicit LogCapture(std::string_view verbose_module) : LogCapture({verbose_module}) {}
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far.
  std::string text() const;
  bool contains(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }
  // Every captured line, in order, without its line feed.
  std::vector<std::string> lines() const;
  // True when some line equals "<level> <message>" exactly ("warning ...").
  bool has(std::string_view line) const;

 private:
  std::shared_ptr<std::ostringstream> stream_;
  spdlog::sink_ptr sink_;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> saved_levels_;
};

}  // namespace quil::testing
