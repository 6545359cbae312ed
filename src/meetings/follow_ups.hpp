// What carries a finished meeting out of the application, without the user
// lifting a finger: eight follow-up steps, each a feature's own, which
// meetings/ starts in this order once a meeting is finished here:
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
// connection, an automation rule that takes over its target) and reports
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
// Everything here is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/record_events.hpp"
#include "util/error_kind.hpp"

namespace quil::meetings {

// The steps, in the order they start.
enum class FollowUpStep {
  NotionPage,
  SlackMessage,
  DriveDocument,
  NotionActionItems,
  Insights,
  AutomationRules,
  NotesEmail,
  TeamShare,
};
inline constexpr size_t kFollowUpStepCount = 8;

// "notion_page", "slack_message", "drive_document", "notion_action_items",
// "insights", "automation_rules", "notes_email", "team_share": the name a
// failure is kept under (the pages name the step by it).
std::string_view follow_up_step_name(FollowUpStep step);
// 1 to 8.
int follow_up_place(FollowUpStep step);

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

// Registers (or, with an empty run, removes) the process's step. every_ready:
// the step also follows a meeting made ready without new notes.
void register_follow_up_step(FollowUpStep step, FollowUpRun run, bool every_ready = false);

struct FollowUpRegistration {
  FollowUpRun run;
  bool every_ready = false;
};
// The steps registered now, in their order (a test puts its own in place
// and these back).
std::array<FollowUpRegistration, kFollowUpStepCount> registered_follow_up_steps();

// Where the steps of one application run: its long-work lane and its own
// store connections (to keep failures). The application owns it as managed
// state; install_follow_up_lane hands it to the process weakly, so steps
// start only while that application lives.
class FollowUpLane : public std::enable_shared_from_this<FollowUpLane> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using Opener = std::function<db::Result<db::Connection>()>;
  FollowUpLane(Spawn spawn, Opener open);
  ~FollowUpLane();
  FollowUpLane(const FollowUpLane&) = delete;
  FollowUpLane& operator=(const FollowUpLane&) = delete;

  // Hands each of the meeting's steps (all of them, or the every-ready
  // ones) to spawn, in their order, and returns once spawn took them.
  // Nothing after stop().
  void start(const FinishedMeeting& meeting, bool with_new_notes);
  // Quitting: see above. Returns at once; idempotent.
  void stop();
  bool stopping() const;
  // Steps handed to spawn and not yet ended (or dropped unrun).
  size_t busy() const;

 private:
  struct State;
  struct StartedStep;
  void run_one(FollowUpStep step, const FollowUpRun& run, const FinishedMeeting& meeting);

  Spawn spawn_;
  Opener open_;
  std::unique_ptr<State> state_;
};

void install_follow_up_lane(const std::shared_ptr<FollowUpLane>& lane);
// Whether the installed lane is stopping (false without one).
bool follow_ups_stopping();

// The rule above, as a listener of the record events.
void listen_for_finished_meetings(RecordEvents& events);

}  // namespace quil::meetings
