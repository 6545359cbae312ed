// Line splitting for server-sent event streams read with Client::stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::http {

// Turns body chunks into lines. A line ends at LF, CR LF or a lone CR (all
// three are legal in event streams), also when the CR and LF arrive in
// different chunks. Empty lines (event boundaries) are kept. One splitter
// per stream; not thread-safe.
class SseLineSplitter {
 public:
  // The lines completed by this chunk, without their ends. A line cut at the
  // chunk's end is kept until its end arrives.
  std::vector<std::string> feed(std::string_view chunk);

  // The last line when the stream ended without a line end; nothing when
  // no partial line is pending.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool after_cr_ = false;
};

}  // namespace quil::http
