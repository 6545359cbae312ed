// A loopback fake of the Soniox asynchronous transcription service: file
// upload, transcription jobs with scripted states, the transcript download
// and the deletes, on top of FakeHttpServer. Each step's answer can be
// replaced to script failures; every request is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class SonioxFake {
 public:
  SonioxFake();

  std::string url() const { return server_.url(); }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // "METHOD path" of every request, in order.
  std::vector<std::string> calls() const;

  // The job states answered by successive polls; the last repeats.
  void set_job_states(std::vector<std::string> states);
  // The transcript body once the job completed.
  void set_transcript(std::string body);
  // Replaces the answer of one route ("POST", "/v1/files", ...).
  void answer(std::string method, std::string path, FakeResponse response);

  static constexpr const char* kFileId = "file-7";
  static constexpr const char* kJobId = "job-9";

 private:
  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> states_{"completed"};
  size_t polls_ = 0;
};

}  // namespace quil::testing
