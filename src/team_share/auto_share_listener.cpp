#include "team_share/auto_share_listener.hpp"

#include <mutex>

#include "meetings/follow_ups.hpp"
#include "team_share/correction_share.hpp"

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
  listen_for_corrections(events);
  meetings::register_follow_up_step(
      meetings::FollowUpStep::TeamShare,
      [](const meetings::FinishedMeeting& meeting) -> std::expected<void, CommandError> {
        AutoShareStarter starter;
        {
          AutoShareHook& hook = auto_share_hook();
          std::lock_guard lock(hook.mutex);
          starter = hook.starter;
        }
        // Called outside the lock: a starter may itself set the hook.
        if (!starter) return {};
        return starter(meeting.meeting_id);
      },
      /*every_ready=*/true);
}

}  // namespace quil::team_share
