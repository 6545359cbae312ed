// Managed state: the application that was in front when voice typing last
// started. The session records it, and hiding the floating bar hands the
// front back to it. One record per application, registered at start-up.
#pragma once

#include <string>

#include "pal/active_window.hpp"
#include "util/guarded.hpp"

namespace quil::type_mode {

class FrontAppRecord {
 public:
  // A copy of the recorded name; empty when nothing was recorded or the
  // record's lock is broken. Never fails; thread-safe.
  std::string get();

  // Replaces the recorded name. Thread-safe.
  void set(std::string name);

 private:
  util::Guarded<std::string> name_;
};

// Records the application in front now (its name with white space trimmed;
// empty when it cannot be told) and logs "frontmost app: {}". Blocking (a
// display round trip): a session start runs it on a worker.
void detect_frontmost_app(FrontAppRecord& record, pal::ActiveWindow& window);

}  // namespace quil::type_mode
