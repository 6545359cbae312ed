#include "support/waits.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "db/lock_waits.hpp"
#include "support/gate.hpp"

namespace quil::testing {

WriterWaitingBetweenSteps::~WriterWaitingBetweenSteps() {
  if (thread_.joinable()) thread_.join();
}

void WriterWaitingBetweenSteps::arrive() {
  if (auto held = holder_.exec_batch("BEGIN IMMEDIATE"); !held) {
    ADD_FAILURE() << "the holder cannot take the store: " << held.error().message();
    long_writer_ = -1;
    return;
  }
  const int waiting_before = db::writers_waiting();
  thread_ = std::thread([this] {
    auto write = db::Transaction::begin(writer_);
    if (!write) {
      ADD_FAILURE() << write.error().message();
      return;
    }
    progress_seen_ = progress_();
    auto wrote = writer_.execute(
        "INSERT INTO preferences (key, value) VALUES ('writer_between_steps', ?1) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        std::to_string(progress_seen_));
    if (!wrote) ADD_FAILURE() << wrote.error().message();
    if (auto committed = write->commit(); !committed) ADD_FAILURE() << committed.error().message();
  });
  while (db::writers_waiting() <= waiting_before) std::this_thread::yield();
  long_writer_ = ::gettid();
}

void WriterWaitingBetweenSteps::let_go() {
  if (long_writer_ < 0) return;
  const auto guard = std::chrono::steady_clock::now() + Gate::kGuard;
  while (long_writer_ == 0 || !thread_asleep(long_writer_)) {
    if (std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "the long writer never came to wait";
      break;
    }
    std::this_thread::yield();
  }
  waiting_ = db::writers_waiting();
  if (auto released = holder_.exec_batch("COMMIT"); !released) ADD_FAILURE() << released.error().message();
  if (thread_.joinable()) thread_.join();
}

bool thread_asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const std::string stat = text.str();
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

}  // namespace quil::testing
