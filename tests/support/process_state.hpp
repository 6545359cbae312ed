// Process-wide state a test may leave behind for the next one: this
// device's id, which start-up sets once per process and stores stamp on
// every write. A test program runs many tests in one process, so a fixture
// whose tests set or read it holds a FreshProcessState: the state is cleared
// before the test body and again after it, and the tests pass in any order,
// alone or with the rest of their program.
#pragma once

namespace quil::testing {

// Clears every piece of process-wide state listed above.
void reset_process_state();

// Resets on construction and on destruction; hold one as a fixture member
// (constructed before SetUp, destroyed after TearDown).
class FreshProcessState {
 public:
  FreshProcessState() { reset_process_state(); }
  ~FreshProcessState() { reset_process_state(); }
  FreshProcessState(const FreshProcessState&) = delete;
  FreshProcessState& operator=(const FreshProcessState&) = delete;
};

}  // namespace quil::testing
