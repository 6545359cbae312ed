// GTK and WebKit's default context are set up once per process, and a second
// host in the same process hangs or crashes inside them: each scenario that
// runs the host claims it, and only the first claim in a process succeeds.
// CTest runs each scenario in a process of its own.
#pragma once

namespace quil::testing {

inline bool claim_the_gtk_host() {
  static bool claimed = false;
  if (claimed) return false;
  claimed = true;
  return true;
}

}  // namespace quil::testing
