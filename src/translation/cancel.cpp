#include "translation/cancel.hpp"

namespace quil::translation {

void Waiter::poke() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

void Waiter::wait(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, ready);
}

bool Waiter::wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, ready);
}

std::function<void()> Waiter::hook(const std::shared_ptr<Waiter>& waiter) {
  return [weak = std::weak_ptr<Waiter>(waiter)] {
    if (auto w = weak.lock()) w->poke();
  };
}

void CancelFlag::set() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    waiters = waiters_;
  }
  for (auto& weak : waiters) {
    if (auto w = weak.lock()) w->poke();
  }
  source_.request_stop();
}

bool CancelFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void CancelFlag::add(const std::shared_ptr<Waiter>& waiter) {
  bool already = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(waiter);
    already = set_;
  }
  if (already) waiter->poke();
}

bool CancelFlag::sleep_for(std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<Waiter>();
  add(waiter);
  return waiter->wait_for(timeout, [this] { return is_set(); });
}

}  // namespace quil::translation
