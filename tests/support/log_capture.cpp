#include "support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace quil::testing {

LogCapture::LogCapture(std::initializer_list<std::string_view> verbose_modules)
    : stream_(std::make_shared<std::ostringstream>()),
      sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_, /*force_flush=*/true)) {
  sink_->set_pattern("%l %v");
  util::add_log_sink(sink_);
  for (std::string_view module : verbose_modules) {
    auto logger = util::logger(module);
    saved_levels_.emplace_back(std::string(module), logger->level());
    logger->set_level(spdlog::level::trace);
  }
}

LogCapture::~LogCapture() {
  util::remove_log_sink(sink_);
  for (const auto& [module, level] : saved_levels_) util::logger(module)->set_level(level);
}

std::string LogCapture::text() const {
  sink_->flush();
  return stream_->str();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool LogCapture::has(std::string_view line) const {
  for (const auto& captured : lines()) {
    if (captured == line) return true;
  }
  return false;
}

}  // namespace quil::testing
