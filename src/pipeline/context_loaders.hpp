// What a pipeline run gathers besides the recording: the owner's custom
// dictionary, open points of the project's earlier meetings, the tag
// names, the recording's start time, the text seen on screen, and a
// log-only check of numbers in finished notes. None fails towards its caller: a missing row, a store
// error or bad JSON gives an empty or default result. They read through
// the caller's connection and keep no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "llm/notes_prompt.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::pipeline {

struct PipelineServices;

// The dictionary of the meeting's owner; empty without an owner.
std::vector<llm::DictionaryTerm> load_dictionary(db::Connection& conn, std::string_view meeting_id);

// Decisions and open tasks of up to three earlier meetings of the same
// project (newest first, finished ones only: status "done" or "ready"), as
// "前回会議{k}:\n" blocks; empty when there is no project or nothing.
std::string load_previous_context(db::Connection& conn, std::string_view meeting_id);

// Every tag name, oldest first.
std::vector<std::string> load_allowed_tag_names(db::Connection& conn);

// The meeting's stored start time; now when it has none or it does not parse.
std::chrono::system_clock::time_point meeting_recording_start(db::Connection& conn, std::string_view meeting_id);

// The on-screen text of the recording's screen-text sidecar as notes
// context (6000 characters at most); none without a sidecar or text. Logs
// "screen-ocr: frames_total=... frames_kept=... chars_kept=... dedup_ratio=..."
// when a sidecar was read.
std::optional<std::string> build_screen_text_context_for_pipeline(const std::filesystem::path& recording);

// The owner of the meeting, "local" when none (or unreadable).
std::string meeting_user_id(db::Connection& conn, std::string_view meeting_id);

// The stored duration as whole seconds (low 32 bits), none when unset.
std::optional<uint32_t> meeting_duration(db::Connection& conn, std::string_view meeting_id);

// Logs a warning listing the numbers of the notes that the transcript (and
// the memo, when given) does not contain; logs nothing when all are there.
// With text_protected (field encryption on) only their count is logged:
// the numbers are meeting text.
void log_numeric_hallucination_telemetry(const PipelineServices& services, std::string_view label,
                                         std::string_view engine, const meetings::MeetingNotes& notes,
                                         std::string_view transcript, const std::optional<std::string>& memo,
                                         bool text_protected);

}  // namespace quil::pipeline
