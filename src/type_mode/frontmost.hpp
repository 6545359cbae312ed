// The application that was in front when voice typing last started: the
// session records it, and hiding the floating bar hands the front back to it.
#pragma once

#include <string>

namespace quil::type_mode {

// A copy of the recorded name; empty when nothing was recorded or the
// record's lock is broken. Never fails; thread-safe.
std::string get_frontmost_app();

// Replaces the recorded name. Thread-safe.
void set_frontmost_app(std::string name);

}  // namespace quil::type_mode
