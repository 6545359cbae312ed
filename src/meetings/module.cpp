#include "meetings/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/follow_ups.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/meetings.hpp"
#include "meetings/schema.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::meetings {
namespace {

using module::StepResult;

// A meeting still "processing" this long after its row was created is given up.
constexpr int64_t kStaleProcessingMinutes = 240;

StepResult fix_stale_processing(module::StartupContext& c) {
  return module::with_store(c, "failed to lock DB for stale meeting fix", [&c](db::Connection& conn) -> StepResult {
    auto fixed = meetings::fix_stale_processing_meetings(conn, kStaleProcessingMinutes, c.folders());
    if (!fixed) {
      util::logger("quil::app")->warn("stale meeting fix failed: {}", fixed.error().message());
    } else if (*fixed > 0) {
      util::logger("quil::app")->warn("fixed {} stale processing meeting(s) (>4h, no usable audio)", *fixed);
    }
    return {};
  });
}

// A finished meeting's follow-up steps run as long work, each on a thread of
// its own so a hung service delays only its own step, on connections of
// their own (with the field key); quitting stops them (app/shutdown.cpp).
// The targets are the ones the app assembled from the module list.
StepResult install_follow_ups(module::StartupContext& c) {
  module::StartupContext& app = c;
  const auto* targets = c.try_state<FollowUpTargets>();
  auto lane = std::make_shared<FollowUpLane>(
      [&app](std::function<void()> task) { app.spawn_thread("quil-follow-up", std::move(task)); },
      c.own_connection(), targets != nullptr ? *targets : FollowUpTargets{});
  lane->follow(record_events());
  c.manage(std::move(lane));
  return {};
}

StepResult seed_meetings_tables(db::Connection& conn, module::StartupContext&) {
  if (auto done = meetings::seed_default_tags(conn); !done) {
    util::logger("quil::app")->warn("failed to seed default tags: {}", done.error());
  }
  // Nothing is being sent yet: what a process that ended was sending may
  // be sent again.
  if (auto done = meetings::drop_unsettled_effects(conn); !done) {
    util::logger("quil::app")->warn("failed to drop unsettled follow-up effects: {}", done.error().message());
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  // meeting_basics is the view other modules join a meeting's id, title,
  // date, length and trash mark through (meetings/schema.cpp);
  // segment_keys and notes_keys publish the keys of the lines and notes;
  // user_names the known users' addresses and names.
  return {.name = "meetings",
          .tables = {"meetings", "meeting_basics", "segment_keys", "notes_keys", "notes", "segments", "segments_text_versions", "meeting_tags", "tags", "meeting_failures", "follow_up_failures", "follow_up_effects", "notes_generations", "meeting_importance_history", "contact_photos", "byod_target_documents", "byod_mapping_rules", "byod_doc_sections", "user_profile", "users", "user_names"},
          .create_tables = create_tables,
          .seed_tables = seed_meetings_tables,
          .steps = {{"follow-up steps", {"field-encryption key"}, install_follow_ups},
                    {"stale processing meetings", {"unfinished pipeline runs"}, fix_stale_processing, module::Phase::Last}}};
}

}  // namespace quil::meetings
