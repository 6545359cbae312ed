// The team's copy of a meeting follows the user's corrections. A notes field
// the user edits, a transcript line the user corrects and a speaker the user
// renames are announced by the meeting records (meetings/record_events.hpp);
// for each meeting so corrected, the share is sent again with what the
// store then holds, once the corrections have paused for kCorrectionQuiet,
// so a burst of them (typing saved as it is typed) sends once. Only a
// meeting already shared is sent (resend_share_if_shared, share.hpp); the
// outcome reaches the log only. Without a sender set (quil-mcp, tools)
// corrections send nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "command/command.hpp"
#include "meetings/record_events.hpp"

namespace quil::team_share {

// How long a meeting's corrections must pause before its share is sent.
inline constexpr std::chrono::seconds kCorrectionQuiet{3};

// Whether the event is a user's correction of what a share carries: a notes
// field edited here, or segments edited in place, of a meeting outside the
// trash.
bool is_share_correction(const meetings::RecordEvent& event);

// Gathers corrections into one send per meeting and burst. Thread-safe;
// corrected() only takes a short lock and hands a task to after.
class CorrectionShares {
 public:
  // Runs task once delay has passed, without waiting.
  using After = std::function<void(std::chrono::seconds delay, std::function<void()> task)>;
  // Sends the meeting's share again; called from after's task, once per
  // burst.
  using Send = std::function<void(const std::string& meeting_id)>;

  CorrectionShares(After after, Send send);

  // Notes a correction of the meeting: its share is sent kCorrectionQuiet
  // after the last of a burst. Tasks still waiting when this object is gone
  // send nothing.
  void corrected(const std::string& meeting_id);

 private:
  struct Bursts {
    std::mutex mutex;
    std::map<std::string, uint64_t> latest;  // meeting id -> its latest correction's number
    uint64_t next = 0;
    Send send;
  };
  After after_;
  std::shared_ptr<Bursts> bursts_;
};

// Sets (or, with null, clears) the process's gatherer, which the
// listener below feeds. Safe from any thread; the caller keeps it alive.
void set_correction_shares(std::weak_ptr<CorrectionShares> shares);

// Subscribes the correction listener (the module's listen hook calls it).
void listen_for_corrections(meetings::RecordEvents& events);

// The application's send: resend_share_if_shared with its states, the
// outcome logged ("[team-share] ..."; signed out or not shared: nothing
// sent, at debug level). Blocks; run it on long work.
void resend_after_correction(CommandHost& app, const std::string& meeting_id);

}  // namespace quil::team_share
