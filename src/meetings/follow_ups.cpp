#include "meetings/follow_ups.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "http/client.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/meeting_failures.hpp"
#include "util/log.hpp"

namespace quil::meetings {
namespace {

auto follow_up_log() { return util::logger("quil::pipeline"); }

// The lane whose step runs on this thread, for follow_ups_stopping().
thread_local const FollowUpLane* running_follow_up_lane = nullptr;

class RunningFollowUpLane {
 public:
  explicit RunningFollowUpLane(const FollowUpLane* lane) : outer_(running_follow_up_lane) {
    running_follow_up_lane = lane;
  }
  ~RunningFollowUpLane() { running_follow_up_lane = outer_; }
  RunningFollowUpLane(const RunningFollowUpLane&) = delete;
  RunningFollowUpLane& operator=(const RunningFollowUpLane&) = delete;

 private:
  const FollowUpLane* outer_;
};

std::string follow_up_joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// The meetings whose notes were generated here and that have not been made
// ready with them yet: the notes and when they were stored, by the store's
// file and the meeting, so two stores open in one process (tools, tests)
// never finish each other's meetings.
using UnfinishedNotes =
    std::map<std::pair<std::string, std::string>, std::pair<MeetingNotes, std::chrono::steady_clock::time_point>>;

}  // namespace

std::expected<FollowUpTargets, std::string> FollowUpTargets::ordered(std::vector<FollowUpEntry> entries) {
  const size_t count = entries.size();
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < count; ++i) {
    if (!index.emplace(entries[i].id, i).second) {
      return std::unexpected(fmt::format("follow-up target {} is declared twice", entries[i].id));
    }
  }
  // waiting[i]: how many of the targets i runs after have not been placed.
  std::vector<size_t> waiting(count, 0);
  std::vector<std::vector<size_t>> followers(count);
  for (size_t i = 0; i < count; ++i) {
    for (const std::string& before : entries[i].after) {
      auto found = index.find(before);
      if (found == index.end()) {
        return std::unexpected(fmt::format("follow-up target {} runs after unknown target {}", entries[i].id, before));
      }
      ++waiting[i];
      followers[found->second].push_back(i);
    }
  }
  std::vector<bool> placed(count, false);
  std::vector<size_t> order;
  order.reserve(count);
  while (order.size() < count) {
    // The first target listed whose predecessors are all placed.
    size_t next = count;
    for (size_t i = 0; i < count; ++i) {
      if (!placed[i] && waiting[i] == 0) {
        next = i;
        break;
      }
    }
    if (next == count) {
      // What waits on the cycle without being on it is left out of the
      // message: a target no other unplaced one waits on is peeled off.
      std::vector<bool> on_cycle(count);
      for (size_t i = 0; i < count; ++i) on_cycle[i] = !placed[i];
      for (bool peeled = true; peeled;) {
        peeled = false;
        for (size_t i = 0; i < count; ++i) {
          if (!on_cycle[i]) continue;
          const bool awaited = std::ranges::any_of(followers[i], [&](size_t f) { return on_cycle[f]; });
          if (!awaited) {
            on_cycle[i] = false;
            peeled = true;
          }
        }
      }
      std::vector<std::string> stuck;
      for (size_t i = 0; i < count; ++i) {
        if (on_cycle[i]) stuck.push_back(entries[i].id);
      }
      return std::unexpected("follow-up targets run after each other in a cycle: " + follow_up_joined(stuck));
    }
    placed[next] = true;
    order.push_back(next);
    for (size_t follower : followers[next]) --waiting[follower];
  }
  FollowUpTargets targets;
  targets.entries_.reserve(count);
  for (size_t i : order) targets.entries_.push_back(std::move(entries[i]));
  return targets;
}

int FollowUpTargets::place(std::string_view id) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::expected<FollowUpTargets, std::string> follow_up_targets_of(const std::vector<module::Module>& modules,
                                                                 CommandHost& host) {
  std::vector<const module::WorkTool*> tools;
  for (const module::Module& feature : modules) {
    for (const module::WorkTool& tool : feature.work_tools) tools.push_back(&tool);
  }
  std::vector<FollowUpEntry> entries;
  for (const module::Module& feature : modules) {
    for (const module::FollowUpTarget& target : feature.follow_ups) {
      FollowUpEntry entry{.id = std::string(target.id), .name = std::string(target.name), .when = target.when};
      for (std::string_view before : target.after) entry.after.emplace_back(before);
      entries.push_back(std::move(entry));
    }
  }
  auto ordered = FollowUpTargets::ordered(std::move(entries));
  if (!ordered) return ordered;
  // Bound once the places are known: a run keeps its failure under them.
  std::vector<FollowUpEntry> bound = ordered->in_order();
  for (const module::Module& feature : modules) {
    for (const module::FollowUpTarget& target : feature.follow_ups) {
      auto call = std::make_shared<module::FollowUpCall>(
          module::FollowUpCall{.host = host, .id = target.id, .place = ordered->place(target.id)});
      for (const module::WorkTool* tool : tools) {
        if (tool->takes_over == target.id) call->taken_over_by.push_back(tool);
      }
      auto run = target.run;
      for (FollowUpEntry& entry : bound) {
        if (entry.id != target.id) continue;
        if (run != nullptr) {
          entry.run = [call, run](const FinishedMeeting& meeting) { return run(*call, meeting); };
        }
      }
    }
  }
  return FollowUpTargets::ordered(std::move(bound));
}

struct FollowUpLane::State {
  mutable std::mutex mutex;
  size_t started = 0;  // steps handed to spawn and not yet ended or dropped
  bool stopped = false;
  http::CancelToken cancel;
  UnfinishedNotes unfinished;
  RecordEvents* events = nullptr;
  uint64_t subscription = 0;
};

FollowUpLane::FollowUpLane(Spawn spawn, Opener open, FollowUpTargets targets)
    : spawn_(std::move(spawn)),
      open_(std::move(open)),
      targets_(std::move(targets)),
      state_(std::make_unique<State>()) {}

FollowUpLane::~FollowUpLane() {
  if (state_->events != nullptr) state_->events->unsubscribe(state_->subscription);
}

void FollowUpLane::follow(RecordEvents& events) {
  std::lock_guard lock(state_->mutex);
  if (state_->events != nullptr) return;
  state_->events = &events;
  state_->subscription =
      events.subscribe("follow-up steps", [weak = weak_from_this()](const RecordEvent& e) -> std::expected<void, std::string> {
        auto lane = weak.lock();
        if (lane == nullptr) return {};
        return lane->on_record_event(e);
      });
}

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
  for (const FollowUpEntry& target : targets_.in_order()) {
    if (!target.run || !(with_new_notes || target.when == module::FollowUpWhen::EveryReady)) continue;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) return;
      ++state_->started;
    }
    auto counted = std::make_shared<StartedStep>(shared_from_this());
    spawn_([counted, &target, meeting] { counted->lane->run_one(target, meeting); });
  }
}

void FollowUpLane::run_one(const FollowUpEntry& target, const FinishedMeeting& meeting) {
  // Quitting drops the steps that had not begun.
  if (stopping()) return;
  const std::string_view name = target.id;
  std::expected<void, CommandError> outcome;
  try {
    // Every outside request the step sends ends when the application quits.
    http::CancelScope scope(state_->cancel);
    const RunningFollowUpLane running(this);
    outcome = target.run(meeting);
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
  record_follow_up_failure(*conn, meeting.meeting_id, name, targets_.place(target.id), outcome.error().text(),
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

bool follow_ups_stopping() {
  const FollowUpLane* lane = running_follow_up_lane;
  return lane != nullptr && lane->stopping();
}

std::expected<void, std::string> FollowUpLane::on_record_event(const RecordEvent& e) {
  const std::pair<std::string, std::string> key{e.conn.file_name(), e.meeting_id};
  if (e.change == RecordChange::NotesStored) {
    if (e.origin == NotesOrigin::Generated && e.view.notes) {
      {
        std::lock_guard lock(state_->mutex);
        state_->unfinished.insert_or_assign(key, std::pair{*e.view.notes, std::chrono::steady_clock::now()});
      }
      // What the steps and cards sent belongs to the notes before these.
      if (auto begun = begin_notes_generation(e.conn, e.meeting_id); !begun) {
        return std::unexpected("notes generation not recorded: " + begun.error().message());
      }
    }
    return {};
  }
  if (e.change != RecordChange::Deleted && e.change != RecordChange::MeetingReady) return {};
  std::optional<std::pair<MeetingNotes, std::chrono::steady_clock::time_point>> notes;
  {
    std::lock_guard lock(state_->mutex);
    if (auto found = state_->unfinished.find(key); found != state_->unfinished.end()) {
      notes = std::move(found->second);
      state_->unfinished.erase(found);
    }
  }
  if (e.change == RecordChange::Deleted) return {};
  if (!e.view.exists || e.view.in_trash()) return {};
  // A meeting another device made ready was carried out from there.
  if (e.origin == NotesOrigin::Synced) return {};
  if (stopping()) return {};
  FinishedMeeting finished{.meeting_id = e.meeting_id};
  if (notes) {
    finished.notes = std::move(notes->first);
    finished.notes_stored_at = notes->second;
    // What earlier steps left is over: these start anew.
    clear_follow_up_failures(e.conn, e.meeting_id);
  } else {
    for (const FollowUpEntry& target : targets_.in_order()) {
      if (target.run && target.when == module::FollowUpWhen::EveryReady) {
        clear_follow_up_failure(e.conn, e.meeting_id, target.id);
      }
    }
  }
  start(finished, notes.has_value());
  return {};
}

}  // namespace quil::meetings
