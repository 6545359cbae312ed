// A fake outside service for tests: an HTTP server on 127.0.0.1 with a
// random port. A test registers a handler (or a fixed answer) per method
// and path, points the client under test at url(), and reads back what the
// server received.
//
//   FakeHttpServer fake;
//   fake.on("POST", "/v1/chat", FakeResponse{.body = R"({"ok":true})"});
//   ... call the client with base address fake.url() ...
//   EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer k");
//
// Unregistered routes answer 404. Handlers run on the server's threads.
// Waits (delay, chunk_interval) are capped at two seconds and end early when
// the server stops, so a test never hangs on its fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::testing {

using FakeFields = std::vector<std::pair<std::string, std::string>>;

struct FakeFormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct FakeRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  FakeFields headers;  // by name; a header sent with an empty value is not seen
  FakeFields params;  // query parameters (and url-encoded form fields)
  std::string body;   // empty for multipart bodies: see parts
  std::vector<FakeFormPart> parts;
  int remote_port = 0;  // tells connections apart

  // First header / parameter with this name (headers: any letter case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  FakeFields headers;
  std::chrono::milliseconds delay{0};  // before answering
  // When not empty: sent with chunked transfer encoding, one write per
  // chunk, instead of body.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};  // before each chunk after the first
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Listening when constructed; throws std::runtime_error when it cannot.
  FakeHttpServer();
  // The same, serving up to `threads` connections at once (the default is
  // cpp-httplib's pool, eight on small machines).
  explicit FakeHttpServer(size_t threads);
  // Stops accepting, ends pending waits and open connections, joins.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Routes method + exact path (no query) to a handler or a fixed answer;
  // a later registration replaces an earlier one. Thread-safe.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, FakeResponse fixed);

  // Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  // Number of TCP connections accepted so far.
  size_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quil::testing
