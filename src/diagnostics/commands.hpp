// The feedback command (send_feedback), answered when done: it sends over
// the network with KeyManagerState's backend address and key. And
// get_crash_notice, answered at once: null, or {log_path, crashed_at,
// crashes} when the crash log gained entries since an earlier run told them
// (see crash_notice.hpp); the same answer for the whole run.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::diagnostics {

void register_commands(CommandTable& table);

}  // namespace quil::diagnostics
