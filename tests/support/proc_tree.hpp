// A fixture /proc tree: one folder per process id with an `exe` link (to a
// path that need not exist) and a `cmdline` file (the words separated by
// NUL bytes), as the process scan reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quil::testing {

struct FakeProcess {
  int pid = 0;
  std::optional<std::string> exe;  // none: the link is missing (another user's process)
  std::vector<std::string> cmdline;
};

// Writes the processes under root (created when missing), plus a few
// entries that are not processes ("self", "sys", "1x").
void write_proc_tree(const std::filesystem::path& root, const std::vector<FakeProcess>& processes);

}  // namespace quil::testing
