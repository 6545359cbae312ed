#include "team_share/auto_share_listener.hpp"

#include "meetings/follow_ups.hpp"
#include "team_share/correction_share.hpp"

namespace quil::team_share {

module::FollowUpTarget auto_share_target() {
  return {.id = "team_share",
          .name = "automatic team share",
          .when = module::FollowUpWhen::EveryReady,
          .after = {"notes_email"},
          .run = [](const module::FollowUpCall& call,
                    const meetings::FinishedMeeting& meeting) -> std::expected<void, CommandError> {
            const auto* starter = call.host.states().find<AutoShareStart>();
            if (starter == nullptr || !starter->start) return {};
            return starter->start(meeting.meeting_id);
          }};
}

void listen(meetings::RecordEvents& events) { listen_for_corrections(events); }

}  // namespace quil::team_share
