#include "support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace quil::testing {

LogCapture::LogCapture(std::string_view debug_module)
    : stream_(std::make_shared<std::ostringstream>()),
      sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_, /*force_flush=*/true)),
      debug_module_(debug_module) {
  util::add_log_sink(sink_);
  if (!debug_module_.empty()) {
    auto logger = util::logger(debug_module_);
    old_level_ = logger->level();
    logger->set_level(spdlog::level::debug);
  }
}

LogCapture::~LogCapture() {
  util::remove_log_sink(sink_);
  if (!debug_module_.empty()) util::logger(debug_module_)->set_level(old_level_);
}

std::string LogCapture::text() const { return stream_->str(); }

}  // namespace quil::testing
