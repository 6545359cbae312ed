#include "team_share/auto_share_listener.hpp"

#include <mutex>

namespace quil::team_share {
namespace {

struct AutoShareHook {
  std::mutex mutex;
  AutoShareStarter starter;
};

AutoShareHook& auto_share_hook() {
  static AutoShareHook hook;
  return hook;
}

}  // namespace

void set_auto_share_starter(AutoShareStarter starter) {
  AutoShareHook& hook = auto_share_hook();
  std::lock_guard lock(hook.mutex);
  hook.starter = std::move(starter);
}

void listen(meetings::RecordEvents& events) {
  events.subscribe("automatic team share", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::MeetingReady || !e.view.exists || e.view.in_trash()) return {};
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    AutoShareStarter starter;
    {
      AutoShareHook& hook = auto_share_hook();
      std::lock_guard lock(hook.mutex);
      starter = hook.starter;
    }
    // Called outside the lock: a starter may itself set the hook.
    if (starter) starter(e.meeting_id);
    return {};
  });
}

}  // namespace quil::team_share
