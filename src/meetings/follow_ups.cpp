#include "meetings/follow_ups.hpp"

#include <exception>
#include <map>
#include <mutex>

#include "http/client.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/meeting_failures.hpp"
#include "util/log.hpp"

namespace quil::meetings {
namespace {

auto follow_up_log() { return util::logger("quil::pipeline"); }

constexpr std::array<std::string_view, kFollowUpStepCount> kFollowUpStepNames = {
    "notion_page", "slack_message", "drive_document",   "notion_action_items",
    "insights",    "automation_rules", "notes_email", "team_share"};

struct FollowUpRegistry {
  std::mutex mutex;
  std::array<FollowUpRegistration, kFollowUpStepCount> steps;
  std::weak_ptr<FollowUpLane> lane;
};

FollowUpRegistry& follow_up_registry() {
  static FollowUpRegistry registry;
  return registry;
}

std::shared_ptr<FollowUpLane> installed_follow_up_lane() {
  FollowUpRegistry& registry = follow_up_registry();
  std::lock_guard lock(registry.mutex);
  return registry.lane.lock();
}

// The meetings whose notes were generated here and that have not been made
// ready with them yet: the notes and when they were stored, by the store's
// file and the meeting, so two stores open in one process (tools, tests)
// never finish each other's meetings.
struct UnfinishedNotes {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::pair<MeetingNotes, std::chrono::steady_clock::time_point>>
      by_meeting;
};

UnfinishedNotes& unfinished_notes() {
  static UnfinishedNotes notes;
  return notes;
}

void keep_unfinished_notes(const db::Connection& conn, const std::string& meeting_id, const MeetingNotes& notes) {
  UnfinishedNotes& kept = unfinished_notes();
  std::lock_guard lock(kept.mutex);
  kept.by_meeting.insert_or_assign(std::pair{conn.file_name(), meeting_id},
                                   std::pair{notes, std::chrono::steady_clock::now()});
}

std::optional<std::pair<MeetingNotes, std::chrono::steady_clock::time_point>> take_unfinished_notes(
    const db::Connection& conn, const std::string& meeting_id) {
  UnfinishedNotes& kept = unfinished_notes();
  std::lock_guard lock(kept.mutex);
  auto found = kept.by_meeting.find(std::pair{conn.file_name(), meeting_id});
  if (found == kept.by_meeting.end()) return std::nullopt;
  auto notes = std::move(found->second);
  kept.by_meeting.erase(found);
  return notes;
}

}  // namespace

std::string_view follow_up_step_name(FollowUpStep step) { return kFollowUpStepNames.at(static_cast<size_t>(step)); }

int follow_up_place(FollowUpStep step) { return static_cast<int>(step) + 1; }

void register_follow_up_step(FollowUpStep step, FollowUpRun run, bool every_ready) {
  FollowUpRegistry& registry = follow_up_registry();
  std::lock_guard lock(registry.mutex);
  registry.steps.at(static_cast<size_t>(step)) = FollowUpRegistration{std::move(run), every_ready};
}

std::array<FollowUpRegistration, kFollowUpStepCount> registered_follow_up_steps() {
  FollowUpRegistry& registry = follow_up_registry();
  std::lock_guard lock(registry.mutex);
  return registry.steps;
}

struct FollowUpLane::State {
  mutable std::mutex mutex;
  size_t started = 0;  // steps handed to spawn and not yet ended or dropped
  bool stopped = false;
  http::CancelToken cancel;
};

FollowUpLane::FollowUpLane(Spawn spawn, Opener open)
    : spawn_(std::move(spawn)), open_(std::move(open)), state_(std::make_unique<State>()) {}

FollowUpLane::~FollowUpLane() = default;

// Counts one step from its hand-over to spawn until it ended or was dropped
// unrun (spawn refused it: the application quits), whichever comes.
struct FollowUpLane::StartedStep {
  explicit StartedStep(std::shared_ptr<FollowUpLane> lane) : lane(std::move(lane)) {}
  StartedStep(const StartedStep&) = delete;
  StartedStep& operator=(const StartedStep&) = delete;
  ~StartedStep() {
    std::lock_guard lock(lane->state_->mutex);
    --lane->state_->started;
  }
  std::shared_ptr<FollowUpLane> lane;
};

void FollowUpLane::start(const FinishedMeeting& meeting, bool with_new_notes) {
  std::array<FollowUpRegistration, kFollowUpStepCount> steps;
  {
    FollowUpRegistry& registry = follow_up_registry();
    std::lock_guard lock(registry.mutex);
    steps = registry.steps;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].run || !(with_new_notes || steps[i].every_ready)) continue;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) return;
      ++state_->started;
    }
    auto counted = std::make_shared<StartedStep>(shared_from_this());
    spawn_([counted, step = static_cast<FollowUpStep>(i), run = std::move(steps[i].run), meeting] {
      counted->lane->run_one(step, run, meeting);
    });
  }
}

void FollowUpLane::run_one(FollowUpStep step, const FollowUpRun& run, const FinishedMeeting& meeting) {
  // Quitting drops the steps that had not begun.
  if (stopping()) return;
  const std::string_view name = follow_up_step_name(step);
  std::expected<void, CommandError> outcome;
  try {
    // Every outside request the step sends ends when the application quits.
    http::CancelScope scope(state_->cancel);
    outcome = run(meeting);
  } catch (const std::exception& e) {
    outcome = std::unexpected(CommandError(std::string(e.what())));
    follow_up_log()->error("[pipeline] follow-up {} of {} threw: {}", name, meeting.meeting_id, e.what());
  } catch (...) {
    outcome = std::unexpected(CommandError("unknown exception"));
    follow_up_log()->error("[pipeline] follow-up {} of {} threw an unknown exception", name, meeting.meeting_id);
  }
  if (outcome) return;
  // A step cut short by the quit did not fail: nothing is kept of it.
  if (stopping()) return;
  auto conn = open_();
  if (!conn) {
    follow_up_log()->warn("[pipeline] follow-up {} failure of {} not recorded: {}", name, meeting.meeting_id,
                          conn.error().message());
    return;
  }
  record_follow_up_failure(*conn, meeting.meeting_id, name, follow_up_place(step), outcome.error(),
                           outcome.error().kind);
}

void FollowUpLane::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->cancel.cancel();
}

bool FollowUpLane::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

size_t FollowUpLane::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

void install_follow_up_lane(const std::shared_ptr<FollowUpLane>& lane) {
  FollowUpRegistry& registry = follow_up_registry();
  std::lock_guard lock(registry.mutex);
  registry.lane = lane;
}

bool follow_ups_stopping() {
  auto lane = installed_follow_up_lane();
  return lane != nullptr && lane->stopping();
}

void listen_for_finished_meetings(RecordEvents& events) {
  events.subscribe("follow-up steps", [](const RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change == RecordChange::NotesStored) {
      if (e.origin == NotesOrigin::Generated && e.view.notes) {
        keep_unfinished_notes(e.conn, e.meeting_id, *e.view.notes);
        // What the steps and cards sent belongs to the notes before these.
        if (auto begun = begin_notes_generation(e.conn, e.meeting_id); !begun) {
          return std::unexpected("notes generation not recorded: " + begun.error().message());
        }
      }
      return {};
    }
    if (e.change == RecordChange::Deleted) {
      (void)take_unfinished_notes(e.conn, e.meeting_id);
      return {};
    }
    if (e.change != RecordChange::MeetingReady) return {};
    auto notes = take_unfinished_notes(e.conn, e.meeting_id);
    if (!e.view.exists || e.view.in_trash()) return {};
    // A meeting another device made ready was carried out from there.
    if (e.origin == NotesOrigin::Synced) return {};
    auto lane = installed_follow_up_lane();
    if (lane == nullptr || lane->stopping()) return {};
    FinishedMeeting finished{.meeting_id = e.meeting_id};
    if (notes) {
      finished.notes = std::move(notes->first);
      finished.notes_stored_at = notes->second;
      // What earlier steps left is over: these start anew.
      clear_follow_up_failures(e.conn, e.meeting_id);
    } else {
      std::array<bool, kFollowUpStepCount> every_ready{};
      {
        FollowUpRegistry& registry = follow_up_registry();
        std::lock_guard lock(registry.mutex);
        for (size_t i = 0; i < registry.steps.size(); ++i) {
          every_ready[i] = registry.steps[i].run && registry.steps[i].every_ready;
        }
      }
      for (size_t i = 0; i < every_ready.size(); ++i) {
        if (every_ready[i]) clear_follow_up_failure(e.conn, e.meeting_id, kFollowUpStepNames[i]);
      }
    }
    lane->start(finished, notes.has_value());
    return {};
  });
}

}  // namespace quil::meetings
