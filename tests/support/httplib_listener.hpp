// A cpp-httplib server listening on a thread of its own, for the fake
// services. The library's stop() reaches only a server whose listening loop
// already runs: a server stopped before its thread got that far (a test
// that never calls it, on a busy machine) would listen on for ever and hang
// the join. Stopping here waits for the loop to start (or to have failed).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quil::testing {

class HttplibListener {
 public:
  // `server` is bound already (bind_to_any_port) and outlives the stop.
  void start(httplib::Server& server) {
    server_ = &server;
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      ended_ = true;
    });
  }

  void stop() {
    if (server_ == nullptr) return;
    while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_ = nullptr;
  }

  ~HttplibListener() { stop(); }

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace quil::testing
