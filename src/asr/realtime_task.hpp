// What the realtime speech clients share: how a session's tasks are
// started, and the size of the channels between a session and its caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/thread_name.hpp"

namespace quil::asr {

// Both channels of a realtime session (audio in, text out) hold this many items.
inline constexpr size_t kRealtimeChannelCapacity = 64;

// Runs a session's task on a thread that is not the caller's.
using TaskSpawner = std::function<void(std::function<void()>)>;

// Starts each task on a thread of its own with this name. The realtime
// clients use it by default: a session holds its task for minutes, and a
// lane of the task runtime has only a few threads, so a dictation there
// would hold up the work behind it. The threads are helper threads
// (util::helper_threads()); a task that cannot start (the application is
// ending) is dropped, which ends its session.
TaskSpawner dedicated_thread_spawner(util::ThreadName name);

}  // namespace quil::asr
