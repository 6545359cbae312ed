#include "sync/apply.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <initializer_list>

#include "db/protected_text.hpp"
#include "library/trash.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/pulled_meeting.hpp"
#include "meetings/segment_rows.hpp"
#include "sync/queue.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::sync {
namespace {

// Newer means greater byte by byte; equal is not newer.
bool newer(std::string_view incoming, std::string_view local) { return incoming > local; }

std::optional<std::string> str(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string time_of(const nlohmann::json& row) { return str(row, "updated_at").value_or(""); }

// An integer that fits 64 bits; a fraction or anything else is nothing.
std::optional<int64_t> whole_number(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

std::string err(std::string_view step, const db::DbError& e) { return fmt::format("{}: {}", step, e.message()); }

// Who a child row's meeting belongs to here: Taken when it is the signed-in
// user's (or a meeting of this device's own, with no owner), Held when the
// meeting is not here, Refused when it is someone else's.
std::expected<Applied, std::string> child_owner(db::Connection& conn, std::string_view meeting_id,
                                                std::string_view user_id, std::string_view step) {
  auto owner = meetings::meeting_owner_id(conn, meeting_id);
  if (!owner) return std::unexpected(err(step, owner.error()));
  if (!*owner) return Applied::Held;
  return !**owner || ***owner == user_id ? Applied::Taken : Applied::Refused;
}

std::expected<Applied, std::string> taken(db::Connection& conn, std::string_view table, std::string_view key) {
  if (auto noted = note_known_record(conn, table, key); !noted) return std::unexpected(noted.error());
  return Applied::Taken;
}

std::expected<Applied, std::string> apply_meeting(db::Connection& conn, const nlohmann::json& row,
                                                  PageOutcome& outcome) {
  const meetings::PulledMeeting pulled{.id = *str(row, "id"),
                                       .user_id = str(row, "user_id"),
                                       .title = str(row, "title"),
                                       .date = str(row, "date"),
                                       .duration_sec = whole_number(row, "duration_sec"),
                                       .status = str(row, "status").value_or(""),
                                       .participants = str(row, "participants"),
                                       .device_id = str(row, "device_id"),
                                       .updated_at = time_of(row),
                                       .deleted_at = str(row, "deleted_at"),
                                       .created_at = str(row, "created_at")};
  const std::string& key = pulled.id;

  auto local = meetings::local_meeting_stamp(conn, key);
  if (!local) return std::unexpected(err("apply_meeting lookup", local.error()));

  // Deleted for good elsewhere: here it goes to the trash, and the
  // tombstone never becomes a local row.
  if (pulled.status == "deleted") {
    if (!*local || (*local)->trashed) return Applied::Skipped;
    auto moved = library::apply_trash_move_from_sync(conn, key, pulled.deleted_at.value_or(util::now_rfc3339()));
    if (!moved) return std::unexpected(err("apply_meeting trash", moved.error()));
    if (*moved) outcome.trash_moves.emplace_back(key, true);
    return *moved ? Applied::Taken : Applied::Skipped;
  }

  if (!*local) {
    if (auto inserted = meetings::insert_pulled_meeting(conn, pulled); !inserted) {
      return std::unexpected(err("apply_meeting insert", inserted.error()));
    }
    return taken(conn, "meetings", key);
  }

  const meetings::LocalMeetingStamp& here = **local;
  const std::string chosen = status_rank(pulled.status) < status_rank(here.status) ? here.status : pulled.status;
  // A meeting that turns ready here by a pull is announced as ready once
  // the page is in the store, as one finished on this device is.
  const bool turns_ready = chosen == "ready" && here.status != "ready";
  if (newer(pulled.updated_at, here.updated_at)) {
    if (auto updated = meetings::update_pulled_meeting(conn, pulled, chosen); !updated) {
      return std::unexpected(err("apply_meeting update", updated.error()));
    }
    if (turns_ready) outcome.became_ready.push_back(key);
    // deleted_at carries the trash mark both ways: set moves to the trash,
    // null (or absent from a row that predates it) takes it out again.
    if (pulled.deleted_at.has_value() != here.trashed) {
      auto moved = library::apply_trash_move_from_sync(conn, key, pulled.deleted_at);
      if (!moved) return std::unexpected(err("apply_meeting trash", moved.error()));
      if (*moved) outcome.trash_moves.emplace_back(key, pulled.deleted_at.has_value());
    }
    return taken(conn, "meetings", key);
  }
  if (chosen == here.status) return Applied::Skipped;
  if (auto bumped = meetings::set_pulled_meeting_status(conn, key, chosen); !bumped) {
    return std::unexpected(err("apply_meeting status bump", bumped.error()));
  }
  if (turns_ready) outcome.became_ready.push_back(key);
  return Applied::Taken;
}

std::expected<Applied, std::string> apply_segment(db::Connection& conn, const nlohmann::json& row,
                                                  std::string_view user_id, PageOutcome& outcome) {
  const auto key = str(row, "sync_id");
  const std::string meeting = *str(row, "meeting_id");
  auto owner = child_owner(conn, meeting, user_id, "apply_segment lookup");
  if (!owner || *owner != Applied::Taken) return owner;
  auto merged = meetings::merge_pulled_segment(conn, meeting, row);
  if (!merged) return std::unexpected(merged.error());
  // A sync id is one segment of one meeting; a row moving it elsewhere is forged.
  if (*merged == meetings::PulledSegment::Foreign) return Applied::Refused;
  if (*merged == meetings::PulledSegment::Unchanged) return Applied::Skipped;
  outcome.segments_changed.push_back(meeting);
  // A removal leaves nothing to note as known.
  if (auto it = row.find("deleted_at"); it != row.end() && !it->is_null()) return Applied::Taken;
  return taken(conn, "segments", *key);
}

std::expected<Applied, std::string> apply_note(db::Connection& conn, const nlohmann::json& row,
                                               std::string_view user_id, PageOutcome& outcome) {
  const auto key = str(row, "meeting_id");
  auto owner = child_owner(conn, *key, user_id, "apply_note lookup");
  if (!owner || *owner != Applied::Taken) return owner;
  // The notes' owner merges the row by its field times; once the page is
  // committed the caller hands the meeting to store_synced_notes.
  auto merged = meetings::merge_pulled_notes(conn, *key, row);
  if (!merged) return std::unexpected(merged.error());
  if (!*merged) return Applied::Skipped;
  outcome.notes_changed.push_back(*key);
  return taken(conn, "notes", *key);
}

}  // namespace

int status_rank(std::string_view status) {
  if (status == "recording") return 1;
  if (status == "processing") return 2;
  if (status == "ready") return 3;
  if (status == "done") return 4;
  if (status == "deleted") return 5;
  return 0;
}

std::map<std::string, std::string> parse_ts_map(const nlohmann::json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [name, time] : value.items()) {
    if (time.is_string()) out[name] = time.get<std::string>();
  }
  return out;
}

std::optional<std::string> json_text(const nlohmann::json& row, std::string_view member) {
  auto it = row.find(member);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return compact_json(*it);
}

std::string_view key_member(std::string_view table) {
  if (table == "notes") return "meeting_id";
  if (table == "segments") return "sync_id";
  return "id";
}

std::optional<std::string> invalid_field(std::string_view table, const nlohmann::json& row) {
  if (!row.is_object()) return "not an object";
  enum Kind { Text, OptText, OptTime, Number, OptWhole, OptBool, OptList, OptObject };
  struct Rule {
    std::string_view member;
    Kind kind;
  };
  static constexpr Rule kMeeting[] = {{"id", Text},           {"user_id", Text},      {"status", Text},
                                      {"title", OptText},     {"date", OptText},      {"participants", OptText},
                                      {"device_id", OptText}, {"updated_at", OptTime}, {"deleted_at", OptText},
                                      {"created_at", OptText}, {"duration_sec", OptWhole}};
  static constexpr Rule kSegment[] = {{"sync_id", Text},     {"meeting_id", Text},    {"start_sec", Number},
                                      {"end_sec", Number},   {"text", OptText},       {"speaker", OptText},
                                      {"is_edited", OptBool}, {"updated_at", OptTime}, {"deleted_at", OptText},
                                      {"user_id", OptText},  {"device_id", OptText}};
  static constexpr Rule kNotes[] = {{"meeting_id", Text},     {"model", OptText},      {"summary", OptText},
                                    {"decisions", OptList},   {"action_items", OptList}, {"key_numbers", OptList},
                                    {"suggestions", OptList}, {"entities", OptList},   {"open_topics", OptList},
                                    {"fields_updated_at", OptObject}, {"updated_at", OptTime}, {"user_id", OptText},
                                    {"device_id", OptText}};
  std::span<const Rule> rules;
  if (table == "meetings") rules = kMeeting;
  if (table == "segments") rules = kSegment;
  if (table == "notes") rules = kNotes;
  for (const Rule& rule : rules) {
    auto it = row.find(rule.member);
    const bool absent = it == row.end() || it->is_null();
    bool fits = false;
    switch (rule.kind) {
      case Text: fits = !absent && it->is_string(); break;
      case Number: fits = !absent && it->is_number(); break;
      case OptText: fits = absent || it->is_string(); break;
      case OptTime: fits = absent || (it->is_string() && !it->get_ref<const std::string&>().empty()); break;
      case OptWhole: fits = absent || whole_number(row, rule.member).has_value(); break;
      case OptBool: fits = absent || it->is_boolean(); break;
      case OptObject: fits = absent || it->is_object(); break;
      case OptList:
        if (absent || it->is_array()) {
          fits = true;
        } else if (it->is_string()) {
          auto parsed = util::parse_json(it->get_ref<const std::string&>());
          fits = parsed && parsed->is_array();
        }
        break;
    }
    if (!fits) return fmt::format("{} of the wrong type", rule.member);
  }
  if (table == "meetings") {
    static constexpr std::string_view kStatuses[] = {"recording", "processing", "ready", "done",
                                                     "error",     "interrupted", "deleted"};
    const std::string status = *str(row, "status");
    if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses)) return "status unknown";
  }
  return std::nullopt;
}

std::expected<Applied, std::string> apply_row(db::Connection& conn, std::string_view table, const nlohmann::json& row,
                                              std::string_view user_id, PageOutcome& outcome) {
  if (table != "meetings" && table != "segments" && table != "notes") {
    util::logger("quil::sync")->debug("apply_row: unhandled table {}", table);
    return Applied::Skipped;
  }
  if (auto invalid = invalid_field(table, row)) {
    util::logger("quil::sync")->warn("device sync: a pulled {} row was refused: {}", table, *invalid);
    return Applied::Refused;
  }
  // The backend scopes rows by the bearer, but a row naming anyone else is
  // never taken, whatever the server sent.
  if (auto owner = str(row, "user_id"); owner ? *owner != user_id : table == "meetings") {
    util::logger("quil::sync")->warn("device sync: a pulled {} row of another user was ignored", table);
    return Applied::Refused;
  }
  if (table == "meetings") return apply_meeting(conn, row, outcome);
  if (table == "segments") return apply_segment(conn, row, user_id, outcome);
  return apply_note(conn, row, user_id, outcome);
}

Watermark get_pull(db::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT last_ts, last_row_id FROM device_sync_watermark WHERE table_name = ?1 AND device_id = '*'");
  if (!stmt) return {};
  stmt->bind(1, table);
  auto row = stmt->step();
  if (!row || !*row) return {};
  Watermark mark;
  if (!db::read_row(*stmt, mark.updated_at, mark.key)) return {};
  return mark;
}

std::expected<void, std::string> set_pull(db::Connection& conn, std::string_view table, const Watermark& mark) {
  auto stored = conn.execute(
      "INSERT INTO device_sync_watermark (table_name, device_id, last_ts, last_row_id) VALUES (?1, '*', ?2, ?3) "
      "ON CONFLICT(table_name, device_id) DO UPDATE SET last_ts = excluded.last_ts, last_row_id = excluded.last_row_id",
      table, mark.updated_at, mark.key);
  if (!stored) return std::unexpected("watermark: set failed: " + stored.error().message());
  return {};
}

}  // namespace quil::sync
