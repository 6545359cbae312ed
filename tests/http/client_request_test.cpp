#include "http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "http/status.hpp"
#include "support/net.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quil::http {
namespace {

using testing::FakeFormPart;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

Client make_client(uint64_t timeout_secs = 10) {
  auto built = Client::build(timeout_secs);
  EXPECT_TRUE(built.has_value());
  return built ? *built : Client();
}

using quil::testing::closed_port;

TEST(HttpClient, GetReadsStatusReasonHeadersAndBody) {
  FakeHttpServer fake;
  fake.on("GET", "/v1/models",
          FakeResponse{.body = R"({"data":[]})", .headers = {{"X-Request-Id", "req-7"}, {"Retry-After", "3"}}});
  auto res = make_client().send(Request::get(fake.url() + "/v1/models?limit=2"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  EXPECT_TRUE(res->success());
  EXPECT_EQ(res->body, R"({"data":[]})");
  EXPECT_EQ(res->header("x-request-id"), "req-7");
  EXPECT_EQ(res->header("RETRY-AFTER"), "3");
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("X-Missing"), std::nullopt);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].param("limit"), "2");
}

TEST(HttpClient, PostJsonSendsTheDocumentWithItsContentType) {
  FakeHttpServer fake;
  fake.on("POST", "/chat", [](const FakeRequest& req) {
    auto doc = nlohmann::json::parse(req.body);
    return FakeResponse{.status = 201, .body = nlohmann::json{{"echo", doc["text"]}}.dump()};
  });
  auto res = make_client().send(Request::post(fake.url() + "/chat").json({{"text", "議事録"}, {"n", 2}}));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(nlohmann::json::parse(res->body)["echo"], "議事録");
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"n":2,"text":"議事録"})");
}

TEST(HttpClient, SendsCallerHeadersAndNoDefaultUserAgentOrContentType) {
  FakeHttpServer fake;
  fake.on("POST", "/raw", FakeResponse{});
  auto request = Request::post(fake.url() + "/raw")
                     .header("Authorization", "Bearer sk-test")
                     .header("Notion-Version", "2022-06-28")
                     .bytes(std::string("a\0b", 3));
  ASSERT_TRUE(make_client().send(request).has_value());
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("Notion-Version"), "2022-06-28");
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);  // curl would add a form type
  EXPECT_EQ(req.header("Expect"), std::nullopt);
  EXPECT_EQ(req.body, std::string("a\0b", 3));
}

TEST(HttpClient, MethodsAndBodiesReachTheServerAsGiven) {
  struct Case {
    Request request;
    std::string method;
    std::string body;
  };
  FakeHttpServer fake;
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) fake.on(m, "/r", FakeResponse{.body = "x"});
  std::string url = fake.url() + "/r";
  std::vector<Case> cases = {
      {Request::get(url), "GET", ""},
      {Request::post(url), "POST", ""},
      {Request::put(url).bytes("put-body", "text/plain"), "PUT", "put-body"},
      {Request::patch(url).json({{"a", 1}}), "PATCH", R"({"a":1})"},
      {Request::del(url), "DELETE", ""},
      {Request::del(url).json({{"meeting_id", "m1"}}), "DELETE", R"({"meeting_id":"m1"})"},
  };
  Client client = make_client();
  for (const auto& c : cases) {
    auto res = client.send(c.request);
    ASSERT_TRUE(res.has_value()) << c.method << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.method;
    auto req = fake.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body) << c.method;
  }
  auto head = client.send(Request{.method = "HEAD", .url = url});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->body, "");
}

TEST(HttpClient, ErrorStatusesAreAnswersWithTheirReasonPhrases) {
  FakeHttpServer fake;
  for (int status : {400, 401, 404, 429, 500, 503}) {
    fake.on("GET", "/s" + std::to_string(status), FakeResponse{.status = status, .body = "err"});
  }
  Client client = make_client();
  for (int status : {400, 401, 404, 429, 500, 503}) {
    auto res = client.send(Request::get(fake.url() + "/s" + std::to_string(status)));
    ASSERT_TRUE(res.has_value()) << status;
    EXPECT_EQ(res->status, status);
    EXPECT_FALSE(res->success());
    EXPECT_EQ(res->reason, reason_phrase(status));
    EXPECT_EQ(res->body, "err");
  }
}

TEST(HttpClient, MultipartFieldsAndFilesAreParsedByTheServer) {
  quil::testing::TempDir dir;
  std::string wav("RIFF\0\0\0\0WAVE", 12);
  { std::ofstream(dir.path() / "meeting.wav", std::ios::binary) << wav; }
  FakeHttpServer fake;
  fake.on("POST", "/transcribe", FakeResponse{.body = R"({"text":"ok"})"});
  auto request = Request::post(fake.url() + "/transcribe")
                     .header("Content-Type", "application/json")  // must not replace the boundary
                     .form({
                         {.name = "model", .data = "whisper-1"},
                         {.name = "file", .file = dir.path() / "meeting.wav", .content_type = "audio/wav"},
                         {.name = "extra", .data = std::string("\x01\x00\x02", 3), .filename = "blob.bin",
                          .content_type = "application/octet-stream"},
                     });
  auto res = make_client().send(request);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  auto req = fake.requests().at(0);
  EXPECT_TRUE(req.header("Content-Type")->starts_with("multipart/form-data; boundary="));
  auto part = [&](const std::string& name) {
    for (const auto& p : req.parts) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no part " << name;
    return FakeFormPart{};
  };
  EXPECT_EQ(part("model").content, "whisper-1");
  EXPECT_EQ(part("model").filename, "");
  EXPECT_EQ(part("file").filename, "meeting.wav");
  EXPECT_EQ(part("file").content_type, "audio/wav");
  EXPECT_EQ(part("file").content, wav);
  EXPECT_EQ(part("extra").filename, "blob.bin");
  EXPECT_EQ(part("extra").content, std::string("\x01\x00\x02", 3));
}

TEST(HttpClient, MissingUploadFileIsAnErrorNotAnEmptyPart) {
  FakeHttpServer fake;
  fake.on("POST", "/up", FakeResponse{});
  auto res = make_client().send(
      Request::post(fake.url() + "/up").form({{.name = "file", .file = "/nonexistent/quil/audio.wav"}}));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Transport);
}

TEST(HttpClient, LineBreaksInHeadersOrMethodAreRefusedBeforeSending) {
  FakeHttpServer fake;
  fake.on("GET", "/x", FakeResponse{});
  std::string url = fake.url() + "/x";
  std::vector<Request> bad = {
      Request::get(url).header("X-Title", "a\r\nX-Injected: 1"),
      Request::get(url).header("X-Title", "a\nb"),
      Request::get(url).header("Bad Name", "v"),
      Request::get(url).header("", "v"),
      Request{.method = "GET /x HTTP/1.1\r\nX:", .url = url},
  };
  for (const auto& request : bad) {
    auto res = make_client().send(request);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(res.error().message().find("a\r\n"), std::string::npos);  // the value is not echoed
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, TimeoutIsItsOwnKindAndTheClientStaysUsable) {
  FakeHttpServer fake;
  fake.on("GET", "/slow", FakeResponse{.body = "late", .delay = std::chrono::milliseconds(2000)});
  fake.on("GET", "/fast", FakeResponse{.body = "ok"});
  Client client = make_client(1);
  auto started = std::chrono::steady_clock::now();
  auto res = client.send(Request::get(fake.url() + "/slow"));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
  EXPECT_FALSE(res.error().message().empty());
  EXPECT_LT(waited, std::chrono::milliseconds(1800));
  auto again = client.send(Request::get(fake.url() + "/fast"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "ok");
}

TEST(HttpClient, ClosedPortIsATransportErrorWithCurlsMessage) {
  auto res = make_client().send(Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x?key=secret"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Transport);
  EXPECT_NE(res.error().message().find("connect"), std::string::npos) << res.error().message();
  EXPECT_EQ(res.error().message().find("secret"), std::string::npos);
}

TEST(HttpClient, OnlyWebSchemesAreFetched) {
  quil::testing::TempDir dir;
  { std::ofstream(dir.path() / "secret.txt") << "private"; }
  auto res = make_client().send(Request::get("file://" + (dir.path() / "secret.txt").string()));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Transport);
}

TEST(HttpClient, SequentialRequestsReuseOneKeptAliveConnection) {
  FakeHttpServer fake;
  fake.on("GET", "/a", FakeResponse{.body = "1"});
  fake.on("POST", "/b", FakeResponse{.body = "2"});
  Client client = make_client();
  ASSERT_TRUE(client.send(Request::get(fake.url() + "/a")).has_value());
  ASSERT_TRUE(client.send(Request::post(fake.url() + "/b").json({{"x", 1}})).has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(fake.connection_count(), 1u);
}

TEST(HttpClient, ConcurrentRequestsOnOneClientAllSucceed) {
  FakeHttpServer fake;
  fake.on("GET", "/n", [](const FakeRequest& req) { return FakeResponse{.body = *req.param("i")}; });
  Client client = make_client();
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t * 100 + i);
        auto res = client.send(Request::get(fake.url() + "/n?i=" + id));
        if (res && res->body == id) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  EXPECT_LE(fake.connection_count(), static_cast<size_t>(kThreads));  // connections were reused
}

TEST(HttpClient, FollowsRedirectsToTheFinalAnswer) {
  FakeHttpServer fake;
  fake.on("GET", "/old", FakeResponse{.status = 302, .headers = {{"Location", "/new"}}});
  fake.on("GET", "/new", FakeResponse{.body = "moved", .headers = {{"X-Final", "yes"}}});
  auto res = make_client().send(Request::get(fake.url() + "/old"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(res->header("X-Final"), "yes");
  EXPECT_EQ(res->header("Location"), std::nullopt);  // only the final response's headers
}

}  // namespace
}  // namespace quil::http

namespace quil::http {
namespace {

// A body handed out in pieces while it is sent: what arrives is the whole
// of it, with its length; a piece that cannot be read ends the request.
TEST(HttpClient, AStreamedBodyIsSentPieceByPieceOrEndsWithItsReadFailure) {
  FakeHttpServer fake;
  fake.on("PUT", "/upload", FakeResponse{.status = 200, .body = "{}"});
  const std::string content(200'000, 'z');
  size_t offset = 0;
  size_t reads = 0;
  auto body = [&](bool fail_midway) {
    offset = 0;
    return StreamedBody{.size = content.size(),
                        .read = [&, fail_midway](char* buffer, size_t max) -> std::optional<size_t> {
                          ++reads;
                          if (fail_midway && offset > content.size() / 2) return std::nullopt;
                          size_t n = std::min(max, content.size() - offset);
                          std::memcpy(buffer, content.data() + offset, n);
                          offset += n;
                          return n;
                        },
                        .rewind = [&] {
                          offset = 0;
                          return true;
                        }};
  };
  auto sent = make_client(0).send(Request::put(fake.url() + "/upload").streamed(body(false), "video/mp4"));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(sent->status, 200);
  EXPECT_GT(reads, 2u);  // never the whole body at once
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body, content);
  EXPECT_EQ(fake.requests()[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(fake.requests()[0].header("Content-Length"), std::to_string(content.size()));

  auto failed = make_client(0).send(Request::put(fake.url() + "/upload").streamed(body(true)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Transport);
  EXPECT_EQ(failed.error().message(), "the request body could not be read");
}

// Without a total limit a request still ends when nothing moves for its
// idle time.
TEST(HttpClient, TheIdleLimitEndsARequestThatStopsMoving) {
  FakeHttpServer fake;
  fake.on("GET", "/silent", FakeResponse{.body = "late", .delay = std::chrono::milliseconds(2000)});
  auto request = Request::get(fake.url() + "/silent");
  request.idle_timeout_secs = 1;
  const auto started = std::chrono::steady_clock::now();
  auto res = make_client(0).send(request);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace quil::http
