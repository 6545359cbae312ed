#include "team_share/correction_share.hpp"

#include <utility>

#include "team_share/cloud.hpp"
#include "team_share/share.hpp"
#include "util/log.hpp"

namespace quil::team_share {
namespace {

struct CorrectionHook {
  std::mutex mutex;
  std::weak_ptr<CorrectionShares> shares;
};

CorrectionHook& correction_hook() {
  static CorrectionHook hook;
  return hook;
}

}  // namespace

bool is_share_correction(const meetings::RecordEvent& event) {
  if (event.view.in_trash() || !event.view.exists) return false;
  if (event.change == meetings::RecordChange::SegmentsEdited) return true;
  return event.change == meetings::RecordChange::NotesStored && event.origin == meetings::NotesOrigin::Edited;
}

CorrectionShares::CorrectionShares(After after, Send send)
    : after_(std::move(after)), bursts_(std::make_shared<Bursts>()) {
  bursts_->send = std::move(send);
}

void CorrectionShares::corrected(const std::string& meeting_id) {
  uint64_t number = 0;
  {
    std::lock_guard lock(bursts_->mutex);
    number = ++bursts_->next;
    bursts_->latest[meeting_id] = number;
  }
  after_(kCorrectionQuiet, [weak = std::weak_ptr<Bursts>(bursts_), meeting_id, number] {
    auto bursts = weak.lock();
    if (bursts == nullptr) return;
    {
      std::lock_guard lock(bursts->mutex);
      auto found = bursts->latest.find(meeting_id);
      // A later correction of the meeting waits for its own quiet.
      if (found == bursts->latest.end() || found->second != number) return;
      bursts->latest.erase(found);
    }
    bursts->send(meeting_id);
  });
}

void set_correction_shares(std::weak_ptr<CorrectionShares> shares) {
  CorrectionHook& hook = correction_hook();
  std::lock_guard lock(hook.mutex);
  hook.shares = std::move(shares);
}

void listen_for_corrections(meetings::RecordEvents& events) {
  events.subscribe("team share corrections", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (!is_share_correction(e)) return {};
    std::shared_ptr<CorrectionShares> shares;
    {
      CorrectionHook& hook = correction_hook();
      std::lock_guard lock(hook.mutex);
      shares = hook.shares.lock();
    }
    if (shares != nullptr) shares->corrected(e.meeting_id);
    return {};
  });
}

void resend_after_correction(CommandHost& app, const std::string& meeting_id) {
  auto log = util::logger("quil::team_share");
  auto states = team_states(app);
  if (!states) return;
  auto sent = resend_share_if_shared(*states, meeting_id);
  if (!sent) {
    if (sent.error().kind == ErrorKind::NotPermitted) {
      log->debug("[team-share] corrections of {} not sent: signed out", meeting_id);
    } else {
      log->warn("[team-share] corrections of {} not sent to the team: {}", meeting_id, sent.error().text());
    }
    return;
  }
  if (*sent) log->info("[team-share] corrections of {} sent to the team", meeting_id);
}

}  // namespace quil::team_share
