// A bare loopback HTTP/1.1 server for what FakeHttpServer cannot show or do:
// it keeps each request's bytes exactly as received (so a test can check the
// order of multipart fields), and it can answer with raw bytes and then
// reset the connection (a reply cut off mid-body), or follow its reply with
// bytes that never end (a hostile or broken service). One connection at a
// time.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::testing {

class RawHttpServer {
 public:
  // reply: the bytes written after each request has been read whole.
  // reset_after_reply: close with a TCP reset instead of a clean close.
  // keep_bodies false: only each request's head is kept (large uploads).
  explicit RawHttpServer(std::string reply, bool reset_after_reply = false, bool keep_bodies = true);

  // After the reply, filler is written again and again, with pause before
  // each write, until the client goes or the server stops.
  struct Endless {
    std::string filler;
    std::chrono::milliseconds pause{0};
  };
  RawHttpServer(std::string reply, Endless endless);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url() const;
  // Every request received: head and body (unless not kept), byte for byte.
  std::vector<std::string> requests() const;

  // A complete 200 reply with a JSON body.
  static std::string json_reply(const std::string& body);

 private:
  void serve();

  void start();
  void write_endless(int fd) const;

  std::string reply_;
  Endless endless_;
  bool reset_;
  bool keep_bodies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quil::testing
