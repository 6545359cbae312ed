// The meeting rows start-up recovery looks for: recordings a crash cut
// short, recordings whose save failed, and meetings whose processing can
// resume. Each read runs on the caller's connection. A row that does not
// convert is skipped. Errors are the log lines "recovery: failed to query
// <what>: <db error>" (the statement could not be prepared) and "recovery:
// failed to iterate <what>: <db error>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

struct RecoveryMeeting {
  std::string id;
  std::optional<std::string> title;
};

struct ResumableMeeting {
  std::string id, audio_path;
  std::optional<std::string> title;
  std::optional<int64_t> duration_sec;
};

// Still "recording" outside the trash; what: "interrupted recordings".
std::expected<std::vector<RecoveryMeeting>, std::string> interrupted_recording_rows(db::Connection& conn);

// "error" without an audio path outside the trash; what: "unsaved recordings".
std::expected<std::vector<RecoveryMeeting>, std::string> unsaved_recording_rows(db::Connection& conn);

// "processing" with an audio path outside the trash; what: "processing meetings".
std::expected<std::vector<ResumableMeeting>, std::string> resumable_processing_rows(db::Connection& conn);

}  // namespace quil::meetings
