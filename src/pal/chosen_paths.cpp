#include "pal/chosen_paths.hpp"

#include <algorithm>

namespace quil::pal {
namespace {

void remember(std::deque<std::string>& list, std::string path) {
  list.push_back(std::move(path));
  while (list.size() > ChosenPaths::kKept) list.pop_front();
}

bool holds(const std::deque<std::string>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace

void ChosenPaths::chose_to_save(std::string path) {
  std::lock_guard lock(mutex_);
  remember(save_, std::move(path));
}

void ChosenPaths::chose_to_open(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) remember(open_, path);
}

bool ChosenPaths::may_save(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return holds(save_, path);
}

void ChosenPaths::saved(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(save_.begin(), save_.end(), path); it != save_.end()) save_.erase(it);
}

bool ChosenPaths::may_open(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return holds(open_, path);
}

}  // namespace quil::pal
