#include "support/process_state.hpp"

#include "sync/queue.hpp"

namespace quil::testing {

void reset_process_state() { sync::clear_device_id_for_tests(); }

}  // namespace quil::testing
