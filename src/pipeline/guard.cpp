#include "pipeline/guard.hpp"

#include <mutex>
#include <set>

namespace quil::pipeline {
namespace {

struct InFlightSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

InFlightSet& in_flight_pipelines() {
  static InFlightSet set;
  return set;
}

}  // namespace

PipelineGuard::~PipelineGuard() {
  if (!held_) return;
  auto& set = in_flight_pipelines();
  std::lock_guard lock(set.mutex);
  set.ids.erase(meeting_id_);
}

std::optional<PipelineGuard> try_acquire_pipeline(std::string_view meeting_id) {
  auto& set = in_flight_pipelines();
  {
    std::lock_guard lock(set.mutex);
    if (!set.ids.emplace(meeting_id).second) return std::nullopt;
  }
  return PipelineGuard(std::string(meeting_id));
}

bool pipeline_in_flight(std::string_view meeting_id) {
  auto& set = in_flight_pipelines();
  std::lock_guard lock(set.mutex);
  return set.ids.contains(meeting_id);
}

std::atomic<bool>& pipeline_running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace quil::pipeline
