#include "thread_cpu.hpp"

#include <dirent.h>

#include <fstream>

namespace quil::bench {

int64_t threads_cpu_ns(const std::string& prefix) {
  int64_t total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (!name.starts_with(prefix)) continue;
    int64_t on_cpu = 0;
    std::ifstream(dir + "/schedstat") >> on_cpu;
    total += on_cpu;
  }
  ::closedir(tasks);
  return total;
}

}  // namespace quil::bench
