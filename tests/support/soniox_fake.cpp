#include "support/soniox_fake.hpp"

namespace quil::testing {

SonioxFake::SonioxFake() {
  server_.on("POST", "/v1/files", FakeResponse{.status = 201, .body = R"({"id":"file-7","filename":"a.wav"})"});
  server_.on("POST", "/v1/transcriptions", FakeResponse{.status = 201, .body = R"({"id":"job-9","status":"queued"})"});
  server_.on("GET", "/v1/transcriptions/job-9", [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    const std::string& state = states_[std::min(polls_, states_.size() - 1)];
    ++polls_;
    return FakeResponse{.body = R"({"id":"job-9","status":")" + state + R"("})"};
  });
  set_transcript(R"({"id":"job-9","text":"","tokens":[]})");
  server_.on("DELETE", "/v1/transcriptions/job-9", FakeResponse{.status = 204, .body = ""});
  server_.on("DELETE", "/v1/files/file-7", FakeResponse{.status = 204, .body = ""});
}

std::vector<std::string> SonioxFake::calls() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

void SonioxFake::set_job_states(std::vector<std::string> states) {
  std::lock_guard lock(mutex_);
  states_ = std::move(states);
  polls_ = 0;
}

void SonioxFake::set_transcript(std::string body) {
  server_.on("GET", "/v1/transcriptions/job-9/transcript", FakeResponse{.body = std::move(body)});
}

void SonioxFake::answer(std::string method, std::string path, FakeResponse response) {
  server_.on(std::move(method), std::move(path), std::move(response));
}

}  // namespace quil::testing
