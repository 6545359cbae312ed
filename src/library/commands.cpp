#include "library/commands.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/command.hpp"
#include "db/db.hpp"
#include "library/search_connections.hpp"
#include "library/trash.hpp"
#include "meetings/contact_photos.hpp"
#include "meetings/importance_report.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "meetings/user_profile.hpp"
#include "recordings/folders.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "search/search.hpp"
#include "util/query_text.hpp"

namespace quil::library {

using db::DbState;

namespace {

using Ids = std::vector<std::string>;

DbState& store(const CallContext& c) { return c.state<DbState>("state"); }

// The meetings a bulk command is asked to act on; a list beyond the bound
// is refused as a whole, so nothing of it is half done.
Ids bounded_meeting_ids(const CallContext& c) {
  auto ids = c.arg<Ids>("meetingIds");
  if (ids.size() > kMaxBulkMeetings) {
    throw ArgError{fmt::format("一度に扱えるミーティングは {} 件までです（{} 件が選ばれました）", kMaxBulkMeetings, ids.size())};
  }
  return ids;
}

// No folders while the handle knows no application-data folder, so nothing
// on disk can be removed.
recordings::RecordingFolders folders_of(const CallContext& c) {
  const auto& dir = c.paths().app_data;
  return dir.empty() ? recordings::RecordingFolders() : recordings::RecordingFolders(dir);
}

std::expected<std::filesystem::path, std::string> app_data_of(const CallContext& c) {
  const auto& dir = c.paths().app_data;
  if (dir.empty()) return std::unexpected(std::string("application data folder is not known"));
  return dir;
}

// The account session registers where and as whom uploaded videos are
// deleted; until it does, nobody is signed in and nothing is sent.
screen_recorder::VideoCloud video_cloud_of(const CallContext& c) {
  const auto* cloud = c.try_state<screen_recorder::VideoCloud>();
  return cloud != nullptr ? *cloud : screen_recorder::VideoCloud{};
}

// Runs a search on the searches' own connection, so no store command waits
// for it; on the shared one while the application keeps none (a store
// held only in memory).
CommandResult on_search_connection(const CallContext& c,
                                   const std::function<CommandResult(db::DbState&)>& on_shared,
                                   const std::function<CommandResult(db::Connection&)>& on_own) {
  auto* own = c.try_state<SearchConnections>();
  if (own == nullptr) return on_shared(store(c));
  return own->answer(on_own);
}

// Moving meetings to the trash, out of it, and deleting them for good.
void register_trash_commands(CommandTable& table) {
  table.at_once("delete_meeting", kStore | kAudit, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_id = c.arg<std::string>("meetingId");
    return cmd::delete_meeting(state, meeting_id);
  });
  // The bulk moves go batch by batch, each letting the store's other
  // writers in; they stay in call order with the other store commands, so
  // a move to the trash and its undo right after land in that order.
  table.at_once("delete_meetings", kStore | kAudit, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_ids = bounded_meeting_ids(c);
    return cmd::delete_meetings(state, meeting_ids);
  });
  table.at_once("list_deleted_meetings", kStore, [](CallContext& c) { return cmd::list_deleted_meetings(store(c)); });
  table.at_once("restore_meetings", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_ids = bounded_meeting_ids(c);
    return cmd::restore_meetings(state, meeting_ids);
  });
  table.when_done("permanently_delete_meetings", kStore | kAudit | kFiles, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_ids = bounded_meeting_ids(c);
    return cmd::permanently_delete_meetings(state, folders_of(c), video_cloud_of(c), meeting_ids);
  });
}

// A meeting's record as the pages read it: the meeting, its attendees'
// photos, audio, notes, transcript, the user's notes and profile, and the
// importance report.
void register_meeting_read_commands(CommandTable& table) {
  table.at_once("get_meeting", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_id = c.arg<std::string>("meetingId");
    return meetings::cmd::get_meeting(state, meeting_id);
  });
  table.at_once("get_meeting_attendee_photos", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_ids = bounded_meeting_ids(c);
    return meetings::cmd::get_meeting_attendee_photos(state, meeting_ids);
  });
  table.at_once("get_meeting_audio_path", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_id = c.arg<std::string>("meetingId");
    return meetings::cmd::get_meeting_audio_path(state, meeting_id);
  });
  table.at_once("get_meetings", kStore, [](CallContext& c) {
    auto [limit, offset] = c.args<std::optional<int64_t>, std::optional<int64_t>>("limit", "offset");
    return meetings::cmd::get_meetings(store(c), {.limit = limit, .offset = offset});
  });
  table.at_once("get_notes_for_meeting", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_id = c.arg<std::string>("meetingId");
    return meetings::cmd::get_notes_for_meeting(state, meeting_id);
  });
  table.at_once("get_segments_for_meeting", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_id = c.arg<std::string>("meetingId");
    return meetings::cmd::get_segments_for_meeting(state, meeting_id);
  });
  table.at_once("get_user_notes", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto meeting_id = c.arg<std::string>("meetingId");
    return meetings::cmd::get_user_notes(state, meeting_id);
  });
  table.at_once("get_user_profile_cmd", kStore, [](CallContext& c) { return meetings::cmd::get_user_profile_cmd(store(c)); });
  table.at_once("importance_monthly_report", kFiles, [](CallContext& c) {
    auto month = c.arg<std::string>("month");
    return meetings::cmd::importance_monthly_report(app_data_of(c), month);
  });
}

// The transcript searches, on the searches' own connection.
void register_search_commands(CommandTable& table) {
  table.at_once("search", kSearch, [](CallContext& c) {
    auto [query, limit] = c.args<std::string, std::optional<int64_t>>("query", "limit");
    if (auto ok = util::check_query_length(query); !ok) return CommandResult(std::unexpected(ok.error()));
    return on_search_connection(
        c, [&](DbState& state) { return search::cmd::search(state, query, limit); },
        [&](db::Connection& conn) { return search::cmd::search(conn, query, limit); });
  });
  table.at_once("search_for_meeting", kSearch, [](CallContext& c) {
    auto [meeting_id, query, limit] =
        c.args<std::string, std::string, std::optional<int64_t>>("meetingId", "query", "limit");
    if (auto ok = util::check_query_length(query); !ok) return CommandResult(std::unexpected(ok.error()));
    return on_search_connection(
        c, [&](DbState& state) { return search::cmd::search_for_meeting(state, meeting_id, query, limit); },
        [&](db::Connection& conn) { return search::cmd::search_for_meeting(conn, meeting_id, query, limit); });
  });
}

// What the user edits of a meeting: its title, notes, note fields and
// transcript lines.
void register_meeting_edit_commands(CommandTable& table) {
  table.at_once("set_user_notes", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto [meeting_id, notes] = c.args<std::string, std::string>("meetingId", "notes");
    return meetings::cmd::set_user_notes(state, meeting_id, notes);
  });
  table.at_once("update_meeting_title_cmd", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto [meeting_id, title] = c.args<std::string, std::string>("meetingId", "title");
    return meetings::cmd::update_meeting_title_cmd(state, meeting_id, title);
  });
  table.at_once("update_note_field", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto [meeting_id, field, value] = c.args<std::string, std::string, std::string>("meetingId", "field", "value");
    return meetings::cmd::update_note_field(state, meeting_id, field, value);
  });
  table.at_once("update_segment", kStore, [](CallContext& c) {
    auto& state = store(c);
    auto [segment_id, new_text] = c.args<int64_t, std::string>("segmentId", "newText");
    return meetings::cmd::update_segment(state, segment_id, new_text);
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_trash_commands(table);
  register_meeting_read_commands(table);
  register_search_commands(table);
  register_meeting_edit_commands(table);
}

}  // namespace quil::library
