// Fatal stops: a failure the process cannot go on from (start-up could not
// open the store, say) ends it through the fatal-error hook, which records
// the message in the crash log and shows the restart alert.
#pragma once

#include <stdexcept>
#include <string>

namespace quil::app {

// The failure the hook sees for a fatal stop; its text is the stop message.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the process with message through the fatal-error hook. Safe to call
// from code that a C library (GTK) called: nothing unwinds through it.
[[noreturn]] void fatal(const std::string& message) noexcept;

}  // namespace quil::app
