#include "support/own_threads.hpp"

#include <filesystem>
#include <fstream>

#include "support/eventually.hpp"

namespace quil::testing {

size_t own_thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::multiset<std::string> own_thread_names() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

bool own_threads_settle_to(size_t count, std::chrono::milliseconds limit) {
  return eventually([&] { return own_thread_count() <= count; }, limit);
}

bool no_own_thread_named(const std::string& name, std::chrono::milliseconds limit) {
  return eventually([&] { return !own_thread_names().contains(name); }, limit);
}

}  // namespace quil::testing
