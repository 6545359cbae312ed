// Correcting the speaker labels of a stored transcript from the transcript
// view: a label renamed throughout one meeting, the speaker of one segment,
// and the names already used, offered as suggestions.
//
// A meeting-wide rename changes every stored place that carries the label
// for that meeting -- the segments, the assignees of the action-item
// tracker and the owners and assignees inside the notes' action_items --
// in one transaction on the shared connection, and queues each changed
// segment and notes row for device sync inside it; once committed it is
// announced as "segments edited" (so is a one-line change). Names are compared as
// exact byte strings (no trimming, case folding or normalisation) and are
// taken as given (an empty or unchanged name is no error). raw_json, the
// participants and the user profile keep the old name.
//
// Each operation holds the DbState lock from start to end, so a rename
// never interleaves with another command's use of the shared connection.
// Thread-safe; they block on the lock and the store, so the command layer
// runs them on the task runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace quil::pipeline {

// How many names list_known_speaker_names offers at most.
inline constexpr size_t kKnownSpeakerNamesLimit = 50;

// Renames old_name to new_name throughout the meeting: its segments
// (speaker and updated_at), its tracker rows (assignee only) and its notes'
// action_items (with the notes' updated_at, only when a name changed
// there). Answers the number of segments renamed; 0 when none carried the
// label, the tracker and notes still renamed. A failed device-sync queueing
// is logged and tolerated; any other failure rolls the whole rename back.
// Errors, each followed by the underlying text: "Lock error: ",
// "begin tx: ", "prepare affected segments: ", "query affected segments: ",
// "Failed to update speaker name: ", "Failed to sync action tracker
// assignee: ", "Failed to sync notes action_items: ", "commit: ", each of
// the store's kind (the lock's Storage).
std::expected<uint64_t, CommandError> update_speaker_name(db::DbState& state, std::string_view meeting_id,
                                                          std::string_view old_name, std::string_view new_name);

// Sets the speaker of the one segment with this id and queues its change;
// the tracker and notes stay. An unknown id changes nothing and succeeds.
// Errors: "Lock error: ...", "Failed to update segment speaker: <db error>".
std::expected<void, CommandError> update_segment_speaker(db::DbState& state, int64_t segment_id,
                                                         std::string_view new_name);

// The speaker names used across all meetings (trashed ones too), most used
// first, generic labels ("Speaker 1", "SPEAKER_00", "話者2") left out; at
// most kKnownSpeakerNamesLimit of them (db::get_known_speaker_names).
// Errors: "Lock error: ...", "Failed to list known speaker names: <db error>".
std::expected<std::vector<std::string>, CommandError> list_known_speaker_names(db::DbState& state);

// The notes' action_items text with every owner and assignee that is a
// string equal to old_name set to new_name, written compactly with the
// members of every object in ascending byte order of their names. Nothing
// when there is no text, it is not a JSON array, no member changed, or the
// result cannot be written (a name that is not UTF-8). Pure; thread-safe.
std::optional<std::string> rename_owner_in_action_items_json(const std::optional<std::string>& action_items_json,
                                                             std::string_view old_name, std::string_view new_name);

}  // namespace quil::pipeline
