// What the realtime speech clients share: how a session's tasks are
// started, and the size of the channels between a session and its caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quil::asr {

// Both channels of a realtime session (audio in, text out) hold this many items.
inline constexpr size_t kRealtimeChannelCapacity = 64;

// Runs a session's task, detached.
using TaskSpawner = std::function<void(std::function<void()>)>;

// Starts each task on a thread of its own with this name (cut to 15
// bytes). The realtime clients use it by default: a session holds its task
// for minutes, and the shared pool has only as many threads as cores, so a
// dictation there would starve every other command.
TaskSpawner dedicated_thread_spawner(std::string thread_name);

}  // namespace quil::asr
