#include "pipeline/speaker_rename.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "action_items/tracker.hpp"
#include "db/change_journal.hpp"
#include "db/protected_text.hpp"
#include "meetings/notes_rows.hpp"
#include "meetings/record_events.hpp"
#include "meetings/segment_rows.hpp"
#include "meetings/segments.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::pipeline {
namespace {

auto rename_log() { return util::logger("quil::pipeline"); }

CommandError rename_error(std::string_view context, const db::DbError& error) {
  return command_error(error).prefixed(fmt::format("{}: ", context));
}

using meetings::set_segment_speaker;

void queue_rename_change(db::Connection& conn, std::string_view table, std::string_view key,
                         const nlohmann::json& payload, std::string_view what) {
  auto queued = db::enqueue_change(conn, table, db::SyncOp::Update, key, payload);
  if (!queued) rename_log()->warn("device sync enqueue ({}) failed: {}", what, queued.error());
}

}  // namespace

std::expected<uint64_t, CommandError> update_speaker_name(db::DbState& state, std::string_view meeting_id,
                                                          std::string_view old_name, std::string_view new_name) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  db::Connection& conn = **held;
  // Immediate: the rename reads and then writes, and a deferred reader
  // could not upgrade while a pipeline run writes through its own
  // connection.
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(rename_error("begin tx", tx.error()));

  const db::ProtectedText speaker(conn, db::ProtectedColumn::SegmentSpeaker);
  auto labelled = meetings::segments_labelled(conn, speaker, meeting_id, old_name);
  if (!labelled) return std::unexpected(labelled.error());
  const std::string now = util::now_rfc3339();
  int64_t renamed = 0;
  for (int64_t id : labelled->ids) {
    auto changed = set_segment_speaker(conn, id, new_name, now);
    if (!changed) return std::unexpected(rename_error("Failed to update speaker name", changed.error()));
    renamed += *changed;
  }
  const nlohmann::json speaker_change = {{"speaker", new_name}};
  for (const std::string& sync_id : labelled->sync_ids) {
    queue_rename_change(conn, "segments", sync_id, speaker_change, "speaker rename");
  }

  auto tracked = action_items::rename_tracker_assignee(conn, meeting_id, old_name, new_name);
  if (!tracked) return std::unexpected(rename_error("Failed to sync action tracker assignee", tracked.error()));

  if (auto items = rename_owner_in_action_items_json(meetings::stored_notes_action_items(conn, meeting_id), old_name, new_name)) {
    if (auto written = meetings::write_notes_action_items(conn, meeting_id, *items, now); !written) {
      return std::unexpected(rename_error("Failed to sync notes action_items", written.error()));
    }
    auto value = util::parse_json(*items);
    const nlohmann::json notes_change = {{"action_items", value ? std::move(*value) : nlohmann::json(nullptr)}};
    queue_rename_change(conn, "notes", meeting_id, notes_change, "speaker rename notes");
  }

  if (auto committed = tx->commit(); !committed) return std::unexpected(rename_error("commit", committed.error()));
  meetings::announce(conn, meetings::RecordChange::SegmentsEdited, meeting_id);
  const auto count = static_cast<uint64_t>(renamed);
  if (db::text_is_protected(conn)) {
    rename_log()->info("Updated a speaker name for meeting {} ({} segments)", meeting_id, count);
  } else {
    rename_log()->info("Updated speaker name '{}' → '{}' for meeting {} ({} segments)", old_name, new_name, meeting_id,
                       count);
  }
  return count;
}

std::expected<void, CommandError> update_segment_speaker(db::DbState& state, int64_t segment_id,
                                                         std::string_view new_name) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  db::Connection& conn = **held;
  auto updated = set_segment_speaker(conn, segment_id, new_name, util::now_rfc3339());
  if (!updated) return std::unexpected(rename_error("Failed to update segment speaker", updated.error()));
  meetings::enqueue_segment_update(conn, segment_id, nlohmann::json{{"speaker", new_name}});
  if (auto meeting_id = meetings::segment_meeting_id(conn, segment_id); meeting_id && *meeting_id) {
    meetings::announce(conn, meetings::RecordChange::SegmentsEdited, **meeting_id);
  }
  return {};
}

std::expected<std::vector<std::string>, CommandError> list_known_speaker_names(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto names = meetings::get_known_speaker_names(**held, kKnownSpeakerNamesLimit);
  if (!names) return std::unexpected(rename_error("Failed to list known speaker names", names.error()));
  return std::move(*names);
}

std::optional<std::string> rename_owner_in_action_items_json(const std::optional<std::string>& action_items_json,
                                                             std::string_view old_name, std::string_view new_name) {
  if (!action_items_json) return std::nullopt;
  // nlohmann::json keeps object members in a std::map, so dump() writes
  // them in ascending byte order whatever order the stored text had.
  auto items = util::parse_json(*action_items_json);
  if (!items || !items->is_array()) return std::nullopt;
  bool changed = false;
  for (nlohmann::json& item : *items) {
    if (!item.is_object()) continue;
    for (const char* member : {"owner", "assignee"}) {
      auto found = item.find(member);
      if (found == item.end() || !found->is_string() || found->get_ref<const std::string&>() != old_name) continue;
      *found = std::string(new_name);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  try {
    return items->dump();  // strict: a name that is not UTF-8 is refused, not mangled
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quil::pipeline
