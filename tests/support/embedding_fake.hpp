// A stand-in of Gemini's embedContent method with deterministic vectors:
// each character trigram of the text (white space left out) adds 1 to one
// of 768 slots chosen by its hash, and the vector is scaled to length 1.
// Texts that share wording then point the same way, so cosine ranking means
// something. It can also answer with the wrong number of values, or fail.
//
//   FakeEmbeddingService gemini;
//   llm::GeminiClient client("k", "m", gemini.url(), http::client(5));
//   client.embed_text("予算の承認");  // == trigram_embedding("予算の承認")
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quil::testing {

std::vector<float> trigram_embedding(std::string_view text, size_t dims = 768);

class FakeEmbeddingService {
 public:
  FakeEmbeddingService();

  std::string url() const { return server_.url(); }
  // Every embedContent request so far.
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // The texts asked for, in order.
  std::vector<std::string> texts() const;

  // From now on: vectors of this many values (768 is right).
  void answer_dims(size_t dims) { dims_ = dims; }
  // From now on: this status with Gemini's error body (429, 500), or
  // success again with nullopt.
  void fail_with(std::optional<int> status) { failing_ = status.value_or(0); }

  static constexpr std::string_view kPath = "/v1beta/models/gemini-embedding-001:embedContent";

 private:
  FakeHttpServer server_;
  std::atomic<size_t> dims_{768};
  std::atomic<int> failing_{0};
};

}  // namespace quil::testing
