// A store operation killed part-way: the test runs it in a forked child,
// which reports when it stands where it should die (usually from an SQLite
// hook on its own connection) and is then killed with SIGKILL, as a crash
// or a user's kill -9 would end it. The parent must hold no open connection
// to the store while it forks.
#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace quil::testing {

// Tells the parent that the child reached its tripwire, then waits for the
// kill. Only for the child's code.
[[noreturn]] void stop_at_tripwire(int report_fd);

// Forks; the child runs child(report_fd), which must end in
// stop_at_tripwire (or _exit, which fails the test). The parent waits for
// the report, kills the child and reaps it. Fails when the child ended
// before its tripwire or was not ended by the kill.
::testing::AssertionResult kill_at_tripwire(const std::function<void(int report_fd)>& child);

}  // namespace quil::testing
