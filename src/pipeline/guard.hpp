// The two guards that keep pipeline runs apart: the in-flight set (one
// run per meeting id at a time) and the process-wide retry flag (one retry
// at a time over all meetings). Both are thread-safe.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace quil::pipeline {

// Holds one meeting id in the in-flight set; destroying it removes the id.
class PipelineGuard {
 public:
  PipelineGuard(PipelineGuard&& other) noexcept : meeting_id_(std::move(other.meeting_id_)), held_(other.held_) {
    other.held_ = false;
  }
  PipelineGuard& operator=(PipelineGuard&&) = delete;
  PipelineGuard(const PipelineGuard&) = delete;
  ~PipelineGuard();
  const std::string& meeting_id() const { return meeting_id_; }

 private:
  friend std::optional<PipelineGuard> try_acquire_pipeline(std::string_view meeting_id);
  explicit PipelineGuard(std::string meeting_id) : meeting_id_(std::move(meeting_id)) {}
  std::string meeting_id_;
  bool held_ = true;
};

// A guard when the id was not in the set and now is; none when a run of
// that meeting already holds it.
std::optional<PipelineGuard> try_acquire_pipeline(std::string_view meeting_id);

// True while some run holds the meeting's guard.
bool pipeline_in_flight(std::string_view meeting_id);

// Set from the moment a retry claims it until that retry is refused or its
// run has ended.
std::atomic<bool>& pipeline_running();

}  // namespace quil::pipeline
