// Managed state: the application that was in front when voice typing last
// started. The session records it, and hiding the floating bar hands the
// front back to it. One record per application, registered at start-up.
#pragma once

#include <string>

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

}  // namespace quil::type_mode
