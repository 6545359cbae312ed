#include "http/sse.hpp"

namespace quil::http {

std::vector<std::string> SseLineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  for (char c : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF already counted
    }
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(partial_));
      partial_.clear();
      after_cr_ = (c == '\r');
      continue;
    }
    partial_.push_back(c);
  }
  return lines;
}

std::optional<std::string> SseLineSplitter::finish() {
  after_cr_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string last = std::move(partial_);
  partial_.clear();
  return last;
}

}  // namespace quil::http
