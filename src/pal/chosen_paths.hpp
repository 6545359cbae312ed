// The files the user picked in the program's own file dialogs. Commands
// that write or read a file named by a page (an export, an import) act only
// on a path found here, so a page cannot make the program touch any other
// file. The dialog commands record what they return.
//
// A save path is good for one successful write; an opened path stays good
// for reading. Only the latest kKept of each are remembered. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quil::pal {

class ChosenPaths {
 public:
  static constexpr size_t kKept = 64;

  void chose_to_save(std::string path);
  void chose_to_open(const std::vector<std::string>& paths);

  // Whether the save dialog returned exactly this path (not yet used up).
  bool may_save(std::string_view path) const;
  // Uses the save path up after its write.
  void saved(std::string_view path);
  // Whether the open dialog returned exactly this path.
  bool may_open(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> save_;
  std::deque<std::string> open_;
};

}  // namespace quil::pal
