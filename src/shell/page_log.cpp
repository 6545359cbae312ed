#include "shell/page_log.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "shell/core.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::shell {

namespace detail {

// Outside the anonymous namespace: the forwarder's Impl holds the queue.
struct PageLogLine {
  std::string level;
  std::string message;
};

struct PageLogQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PageLogLine> lines;
  bool closed = false;
};

}  // namespace detail

namespace {

using Line = detail::PageLogLine;
using Queue = detail::PageLogQueue;

// Called under the logger's own lock: only queues.
class QueueSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = spdlog::level::to_string_view(msg.level);
    Line line{std::string(level.data(), level.size()), std::string(msg.payload.data(), msg.payload.size())};
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    if (queue_->lines.size() >= PageLogForwarder::kMaxQueuedLines) queue_->lines.pop_front();
    queue_->lines.push_back(std::move(line));
    queue_->changed.notify_one();
  }
  void flush_() override {}

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace

struct PageLogForwarder::Impl {
  std::shared_ptr<detail::PageLogQueue> queue = std::make_shared<detail::PageLogQueue>();
  spdlog::sink_ptr sink = std::make_shared<QueueSink>(queue);
  std::thread thread;
};

PageLogForwarder::PageLogForwarder(App& app) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([&app, queue = impl_->queue] {
    util::install_signal_stack();
    util::name_this_thread("quil-page-log");
    for (;;) {
      Line line;
      {
        std::unique_lock lock(queue->mutex);
        queue->changed.wait(lock, [&] { return queue->closed || !queue->lines.empty(); });
        if (queue->closed) return;
        line = std::move(queue->lines.front());
        queue->lines.pop_front();
      }
      app.emit("log://log", nlohmann::json{{"level", line.level}, {"message", line.message}});
    }
  });
  util::add_log_sink(impl_->sink);
}

PageLogForwarder::~PageLogForwarder() {
  util::remove_log_sink(impl_->sink);
  {
    std::lock_guard lock(impl_->queue->mutex);
    impl_->queue->closed = true;
    impl_->queue->changed.notify_one();
  }
  impl_->thread.join();
}

}  // namespace quil::shell
