#include "http/sse.hpp"

#include <gtest/gtest.h>

namespace quil::http {
namespace {

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // including a final unterminated line
};

TEST(SseLineSplitter, SplitsAcrossChunkBoundaries) {
  std::vector<SplitCase> cases = {
      {"lf", {"a\nb\n"}, {"a", "b"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone cr", {"a\rb\r"}, {"a", "b"}},
      {"crlf cut between chunks", {"a\r", "\nb\n"}, {"a", "b"}},
      {"cr then blank lf line", {"a\r", "\r\n"}, {"a", ""}},
      {"line cut mid-text", {"da", "ta: x", "\n"}, {"data: x"}},
      {"blank lines kept", {"x\n\n\ny\n"}, {"x", "", "", "y"}},
      {"unterminated tail", {"x\ny"}, {"x", "y"}},
      {"utf-8 cut mid-character", {"議\xe4", "\xba\x8b\n"}, {"議事"}},
      {"empty chunks", {"", "a", "", "\n"}, {"a"}},
  };
  for (const auto& c : cases) {
    SseLineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.feed(chunk)) lines.push_back(line);
    }
    if (auto last = splitter.finish()) lines.push_back(*last);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(SseLineSplitter, FinishWithoutPartialLineGivesNothing) {
  SseLineSplitter splitter;
  EXPECT_EQ(splitter.feed("a\n").size(), 1u);
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

}  // namespace
}  // namespace quil::http
