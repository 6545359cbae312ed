#include "pipeline/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "pipeline/commands.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/runtime.hpp"
#include "util/log.hpp"

namespace quil::pipeline {
namespace {

using module::StepResult;

// Meetings the last run left half-done: pipeline runs for those still
// "processing" with their audio, notes for "ready" ones without notes.
// Before the stale-meeting fix and the recorder's own recovery, which may
// change what these select.
StepResult recover_pipeline_meetings(module::StartupContext& c) {
  auto started = pipeline::start_pipeline_recovery(*c.try_state<pipeline::PipelineRuntime>(), *c.db());
  if (!started) return module::lock_stop(started.error());
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "pipeline",
          .commands = {register_commands},
          .steps = {{"unfinished pipeline runs", {"pipeline", "pending file removals", "follow-up steps", "automatic team share"}, recover_pipeline_meetings, module::Phase::Last}},
          .settings = {"notify_notes_ready", "default_asr_mode", "notes_output_language"}};
}

}  // namespace quil::pipeline
