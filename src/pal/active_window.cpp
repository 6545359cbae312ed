#include "pal/active_window.hpp"

namespace quil::pal {

std::string FakeActiveWindow::name() {
  std::lock_guard lock(mutex_);
  return name_;
}

void FakeActiveWindow::activate(std::string_view name) {
  std::lock_guard lock(mutex_);
  activations_.emplace_back(name);
}

void FakeActiveWindow::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::vector<std::string> FakeActiveWindow::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

}  // namespace quil::pal
