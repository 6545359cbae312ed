#include "support/proc_tree.hpp"

#include <fstream>

namespace quil::testing {

void write_proc_tree(const std::filesystem::path& root, const std::vector<FakeProcess>& processes) {
  std::filesystem::create_directories(root / "sys");
  std::filesystem::create_directories(root / "1x");
  if (!std::filesystem::is_symlink(root / "self")) std::filesystem::create_directory_symlink("sys", root / "self");
  for (const FakeProcess& p : processes) {
    const auto dir = root / std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    if (p.exe) std::filesystem::create_symlink(*p.exe, dir / "exe");
    std::ofstream out(dir / "cmdline", std::ios::binary);
    for (const auto& word : p.cmdline) out << word << '\0';
  }
}

}  // namespace quil::testing
