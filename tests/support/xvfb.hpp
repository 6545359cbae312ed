// A private X server (Xvfb) for one test, on a display number it picks
// itself, stopped with the object.
#pragma once

#include <string>

#include <sys/types.h>

namespace quil::testing {

class Xvfb {
 public:
  static constexpr const char* kProgram = "/usr/bin/Xvfb";
  static bool installed();

  // Returns once the server accepts clients (or failed to start).
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quil::testing
