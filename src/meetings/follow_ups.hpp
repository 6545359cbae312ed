// What carries a finished meeting out of the application, without the user
// lifting a finger: the follow-up targets the modules declare in their
// descriptors (module::FollowUpTarget), each a feature's own, which
// meetings/ starts once a meeting is finished here, in the order of what
// each runs after. Today they are, in that order:
//
//   1 Notion page     2 Slack message     3 Google Doc       4 Notion action-item rows
//   5 insights        6 automation rules  7 notes e-mail     8 automatic team share
//
// A meeting is finished here when it is made ready on this device (not by
// device sync), exists and lies outside the trash, with notes generated on
// this device since it was last made ready ("notes stored" of a generated
// record: a processed recording, a retry, pasted minutes). A meeting made
// ready without such notes (a re-run whose notes failed, or whose
// transcription failed and kept what it had) starts only the steps that
// follow every ready meeting (the team share). Notes written again or
// edited make no meeting ready and start nothing.
//
// Each step decides by itself whether it applies (its settings, its
// connection, an automation rule that takes over its target:
// module::FollowUpCall::taken_over) and reports
// to the log with its tag; it answers the error text of a failure with its
// kind (a plain text is kind Other), both kept with the meeting
// (follow_up_failures, meeting_failures.hpp) so the meeting's page can say
// which outside step failed and why. Nothing is
// retried: the next finish of the meeting starts every step again and
// clears what the earlier ones left.
//
// Each step is a detached task of its own, all of a meeting's started at
// once in the order above, and each on a thread of its own in the
// application (shell::App::spawn_thread): neither the pipeline, nor a page
// command, nor the meeting's "ready" waits for them, and a service that
// never answers holds only its own step, for as long as that step's time
// budget, never another step nor the next meeting's. What two steps must not
// both send is claimed per notes generation (follow_up_effects.hpp), however
// they interleave. Quitting (FollowUpLane::stop) drops the steps not yet
// begun and cancels the outside requests of those running
// (http::CancelScope): they end within moments, keep no failure, and a step
// asks follow_ups_stopping() before a local write of its own.
//
// The lane follows the record events of the application that made it
// (FollowUpLane::follow), for as long as it lives; no lane, no steps.
//
// Everything here is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/record_events.hpp"
#include "module/module.hpp"
#include "util/error_kind.hpp"

namespace quil::meetings {

// What a step is handed: copies, shared with nobody.
struct FinishedMeeting {
  std::string meeting_id;
  // The notes generated here that finished it, and when this process
  // stored them; none for a meeting made ready without new notes.
  std::optional<MeetingNotes> notes;
  std::optional<std::chrono::steady_clock::time_point> notes_stored_at;
};

// A step's work: nothing when it succeeded or did not apply, else the text
// of what failed (already logged by the step).
using FollowUpRun = std::function<std::expected<void, CommandError>(const FinishedMeeting&)>;

// One target as the lane runs it.
struct FollowUpEntry {
  std::string id;
  std::string name;
  module::FollowUpWhen when = module::FollowUpWhen::NewNotes;
  std::vector<std::string> after;
  FollowUpRun run;
};

// The program's targets, in the order they start. Immutable, so safe from
// any thread.
class FollowUpTargets {
 public:
  FollowUpTargets() = default;  // none

  // Orders entries by what each runs after: a target starts after every
  // target it names; of those free to start, the one listed first goes
  // first. Refuses "follow-up target <id> is declared twice", "follow-up
  // target <id> runs after unknown target <other>" and "follow-up targets
  // run after each other in a cycle: <id>, <id>, ...".
  static std::expected<FollowUpTargets, std::string> ordered(std::vector<FollowUpEntry> entries);

  const std::vector<FollowUpEntry>& in_order() const { return entries_; }
  // 1 for the first; 0 for an id not among them.
  int place(std::string_view id) const;

 private:
  std::vector<FollowUpEntry> entries_;
};

// Every module's targets, in the module list's order before ordering, each
// run handed a module::FollowUpCall on host (with the work tools of the
// modules that take it over); ordered() refuses what it refuses.
std::expected<FollowUpTargets, std::string> follow_up_targets_of(const std::vector<module::Module>& modules,
                                                                 CommandHost& host);

// Where the steps of one application run: its targets, its long-work lane
// and its own store connections (to keep failures). The application owns
// it as managed state.
class FollowUpLane : public std::enable_shared_from_this<FollowUpLane> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using Opener = std::function<db::Result<db::Connection>()>;
  FollowUpLane(Spawn spawn, Opener open, FollowUpTargets targets);
  ~FollowUpLane();
  FollowUpLane(const FollowUpLane&) = delete;
  FollowUpLane& operator=(const FollowUpLane&) = delete;

  // Subscribes the lane to events with the rule above, until the lane
  // ends. Once.
  void follow(RecordEvents& events);
  // Hands each of the meeting's steps (all of them, or the every-ready
  // ones) to spawn, in their order, and returns once spawn took them.
  // Nothing after stop().
  void start(const FinishedMeeting& meeting, bool with_new_notes);
  const FollowUpTargets& targets() const { return targets_; }
  // Quitting: see above. Returns at once; idempotent.
  void stop();
  bool stopping() const;
  // Steps handed to spawn and not yet ended (or dropped unrun).
  size_t busy() const;

 private:
  struct State;
  struct StartedStep;
  std::expected<void, std::string> on_record_event(const RecordEvent& e);
  void run_one(const FollowUpEntry& target, const FinishedMeeting& meeting);

  Spawn spawn_;
  Opener open_;
  FollowUpTargets targets_;
  std::unique_ptr<State> state_;
};

// Whether the follow-up step running on the calling thread is being
// stopped by the quit (false outside a step).
bool follow_ups_stopping();

}  // namespace quil::meetings
