#include "module/module.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/guarded.hpp"
#include "util/signal_stack.hpp"

namespace quil::module {

std::unexpected<StepError> fatal_stop(std::string_view what, std::string_view detail) {
  return std::unexpected(StepError{StepError::Kind::Fatal, fmt::format("{}: {}", what, detail)});
}

std::unexpected<StepError> lock_stop(std::string_view what) { return fatal_stop(what, util::LockError{}.message()); }

struct BackgroundThreads::State {
  std::mutex mutex;
  std::vector<std::thread> threads;
  bool joining = false;
};

std::shared_ptr<BackgroundThreads::State> BackgroundThreads::make_state() { return std::make_shared<State>(); }

BackgroundThreads::~BackgroundThreads() { join_all(); }

std::expected<void, std::string> BackgroundThreads::start(util::ThreadName name, std::function<void()> f) {
  std::lock_guard lock(state_->mutex);
  if (state_->joining) return std::unexpected(std::string("the application is ending"));
  try {
    state_->threads.emplace_back([name, f = std::move(f)] {
      util::install_signal_stack();
      util::name_this_thread(name);
      f();
    });
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void BackgroundThreads::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->joining = true;
    threads.swap(state_->threads);
  }
  for (auto& thread : threads) {
    // A thread that ends the application from inside cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      continue;
    }
    thread.join();
  }
}

ThreadStarter BackgroundThreads::starter() {
  return [this](std::function<void()> f) { return start("quil-startup", std::move(f)); };
}

}  // namespace quil::module

namespace quil::module {

void repeat_every(const DelayedStart& after, std::chrono::seconds period, const std::function<void()>& cycle) {
  cycle();
  after(period, [after, period, cycle] { repeat_every(after, period, cycle); });
}

}  // namespace quil::module
