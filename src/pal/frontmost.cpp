#include "pal/frontmost.hpp"

namespace quil::pal {

std::string FakeFrontmostApp::name() {
  std::lock_guard lock(mutex_);
  return name_;
}

void FakeFrontmostApp::activate(std::string_view name) {
  std::lock_guard lock(mutex_);
  activations_.emplace_back(name);
}

void FakeFrontmostApp::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::vector<std::string> FakeFrontmostApp::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

}  // namespace quil::pal
