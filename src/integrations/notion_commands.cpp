#include "integrations/notion_commands.hpp"

#include "integrations/notion_settings.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <utility>

#include "action_items/tracker.hpp"
#include "command/command.hpp"
#include "integrations/notion_follow_ups.hpp"
#include "meetings/follow_ups.hpp"
#include "meetings/meeting_failures.hpp"
#include "meetings/notes_rows.hpp"
#include "meetings/segment_rows.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::integrations {
namespace {

constexpr std::string_view kNotionUntitledMeeting = "無題の会議";

auto notion_log() { return util::logger("quil::integrations::notion"); }

std::string notion_meeting_title(db::Connection& conn, std::string_view meeting_id) {
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting || !meeting->title) return std::string(kNotionUntitledMeeting);
  return *meeting->title;
}

std::vector<ActionItemForPost> notion_items_of(std::vector<action_items::ItemForPost> rows) {
  std::vector<ActionItemForPost> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.push_back({.id = std::move(r.id),
                   .task = std::move(r.task),
                   .assignee = std::move(r.assignee),
                   .deadline = std::move(r.deadline),
                   .done = r.done});
  }
  return out;
}

// The page picks its sentence by kind: a missing connection, a missing
// meeting, and the client's failures by what Notion answered.
CommandError notion_not_configured() { return {ErrorKind::NotConfigured, std::string(kNotionNotConfigured)}; }

OrderedJson notion_rows_result(const RowsPosted& posted) {
  OrderedJson failed = OrderedJson::array();
  for (const auto& f : posted.failed) {
    failed.push_back({{"title", f.title},
                      {"error", f.error.text()},
                      {"kind", error_kind_name(f.error.kind)},
                      {"code", f.error.code}});
  }
  return {{"posted", posted.created}, {"failed", std::move(failed)}};
}

// The outcome of a post that went out: every row refused is a failure.
RowsOutcome notion_posted_outcome(const RowsPosted& posted, size_t total) {
  RowsOutcome out{.created = posted.created, .total = total};
  if (posted.created == 0 && !posted.failed.empty()) {
    out.failure = posted.failed.front().error.prefixed("Notion refused every row: ");
  }
  return out;
}

}  // namespace

MeetingMeta meeting_meta(const meetings::Meeting& meeting) {
  return {.title = meeting.title.value_or(std::string(kNotionUntitledMeeting)),
          .date = meeting.date.value_or(local_today()),
          .participants = {},
          .project = std::nullopt,
          .duration_min = meeting.duration_sec ? *meeting.duration_sec / 60 : 0};
}

std::string transcript_text(db::Connection& conn, std::string_view meeting_id, std::string* error) {
  auto segments = meetings::load_segments(conn, meeting_id);
  if (!segments) {
    if (error != nullptr) *error = segments.error();
    return "";
  }
  std::string text;
  for (const auto& s : *segments) {
    if (!text.empty()) text += '\n';
    text += s.speaker ? fmt::format("{}：{}", *s.speaker, s.text) : s.text;
  }
  return text;
}

RowsOutcome post_action_items_outcome(db::Connection conn, std::string_view meeting_id,
                                      const NotionClientMaker& make_client) {
  const NotionClient client = make_client(conn);
  if (!client.configured()) {
    notion_log()->warn("[Notion] auto-post skipped: not configured");
    return {.failure = notion_not_configured()};
  }
  const std::string title = notion_meeting_title(conn, meeting_id);
  auto read = action_items::meeting_items_for_post(conn, meeting_id);
  if (!read) {
    if (read.error().at_prepare) {
      notion_log()->warn("[Notion] auto-post: failed to prepare query: {}", read.error().message);
      return {.failure = CommandError("Failed to prepare query: " + read.error().message)};
    }
    notion_log()->warn("[Notion] auto-post: failed to query items: {}", read.error().message);
    return {.failure = CommandError("Failed to query action items: " + read.error().message)};
  }
  for (const auto& e : read->row_errors) notion_log()->warn("[Notion] auto-post: row error: {}", e);
  if (read->items.empty()) {
    if (!read->row_errors.empty()) return {.failure = CommandError("Row error: " + read->row_errors.front())};
    return {};
  }
  std::vector<ActionItemForPost> rows = notion_items_of(std::move(read->items));
  conn.close();
  auto posted = client.post_action_items(title, rows);
  if (!posted) {
    notion_log()->warn("[Notion] auto-post failed for meeting {}: {}", meeting_id, posted.error().text());
    return {.total = rows.size(), .failure = posted.error()};
  }
  notion_log()->info("[Notion] auto-posted {} action items for meeting {}", posted->created, meeting_id);
  return notion_posted_outcome(*posted, rows.size());
}

size_t post_action_items_to_db(db::Connection conn, std::string_view meeting_id, const NotionClientMaker& make_client) {
  return post_action_items_outcome(std::move(conn), meeting_id, make_client).created;
}

RowsOutcome post_decisions_outcome(db::Connection conn, std::string_view meeting_id,
                                   const NotionClientMaker& make_client) {
  const NotionClient client = make_client(conn);
  if (!client.configured()) {
    notion_log()->warn("[Notion] post_decisions skipped: not configured");
    return {.failure = notion_not_configured()};
  }
  auto meeting = meetings::get_meeting(conn, meeting_id);
  const std::string title = meeting && meeting->title ? *meeting->title : std::string(kNotionUntitledMeeting);
  const std::optional<std::string> date = meeting ? meeting->date : std::nullopt;
  auto notes = meetings::load_notes(conn, meeting_id);
  if (!notes) {
    if (notes.error().reason == meetings::NotesLoadError::Reason::Unreadable) {
      notion_log()->warn("[Notion] post_decisions: parse notes failed: {}", notes.error().detail);
    } else {
      notion_log()->info("[Notion] post_decisions: no notes for meeting {}", meeting_id);
    }
    return {.failure = command_error(notes.error())};
  }
  if (notes->decisions.empty()) {
    notion_log()->info("[Notion] post_decisions: 0 decisions for meeting {}", meeting_id);
    return {};
  }
  std::vector<DecisionForPost> rows;
  for (const auto& d : notes->decisions) rows.push_back({.content = d.content, .owner = d.owner, .date = date});
  conn.close();
  auto posted = client.post_decisions(title, rows);
  if (!posted) {
    notion_log()->warn("[Notion] post_decisions failed for meeting {}: {}", meeting_id, posted.error().text());
    return {.total = rows.size(), .failure = posted.error()};
  }
  notion_log()->info("[Notion] posted {}/{} decisions for meeting {}", posted->created, rows.size(), meeting_id);
  return notion_posted_outcome(*posted, rows.size());
}

size_t post_decisions_to_db(db::Connection conn, std::string_view meeting_id, const NotionClientMaker& make_client) {
  return post_decisions_outcome(std::move(conn), meeting_id, make_client).created;
}

std::expected<void, CommandError> auto_export_to_notion(db::Connection conn, std::string_view meeting_id,
                                                       const NotionClientMaker& make_client,
                                                       const meetings::MeetingNotes* notes) {
  const NotionClient client = make_client(conn);
  if (!client.configured()) return {};
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) {
    notion_log()->warn("[Notion] Failed to load meeting {}: {}", meeting_id, meeting.error().message());
    return std::unexpected(CommandError{ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()});
  }
  std::optional<meetings::MeetingNotes> stored;
  if (notes == nullptr) {
    auto loaded = meetings::load_notes(conn, meeting_id);
    if (!loaded) {
      notion_log()->warn("[Notion] Export failed for {}: {}", meeting_id, loaded.error().message());
      return std::unexpected(command_error(loaded.error()));
    }
    stored = std::move(*loaded);
    notes = &*stored;
  }
  std::string segments_error;
  const std::string transcript = transcript_text(conn, meeting_id, &segments_error);
  if (!segments_error.empty()) {
    notion_log()->warn("[Notion] Export failed for {}: Segments not found: {}", meeting_id, segments_error);
    return std::unexpected(CommandError{ErrorKind::Storage, "Segments not found: " + segments_error, "no_transcript"});
  }
  const MeetingMeta meta = meeting_meta(*meeting);
  conn.close();
  auto page = client.create_meeting_page(meta, *notes, transcript);
  if (!page) {
    notion_log()->warn("[Notion] Export failed for {}: {}", meeting_id, page.error().text());
    return std::unexpected(page.error());
  }
  notion_log()->info("[Notion] Exported meeting {} → {}", meeting_id, *page);
  return {};
}

namespace cmd {

CommandResult notion_export_meeting(db::DbState& state, std::string_view meeting_id,
                                    const NotionClientMaker& make_client) {
  NotionClient client;
  MeetingMeta meta;
  meetings::MeetingNotes notes;
  std::string transcript;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    db::Connection& conn = **held;
    client = make_client(conn);
    if (!client.configured()) return std::unexpected(notion_not_configured());
    auto meeting = meetings::get_meeting(conn, meeting_id);
    if (!meeting) return std::unexpected(CommandError{ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()});
    auto loaded = meetings::load_notes(conn, meeting_id);
    if (!loaded) {
      using Reason = meetings::NotesLoadError::Reason;
      const auto& e = loaded.error();
      switch (e.reason) {
        case Reason::Store:
        case Reason::NoRow:
          return std::unexpected(CommandError{error_kind(e), "Notes not found: " + e.detail, error_code(e)});
        case Reason::NoNotes:
          return std::unexpected(CommandError{ErrorKind::NotFound, "No AI notes found for this meeting", error_code(e)});
        case Reason::Unreadable:
          break;
      }
      return std::unexpected(command_error(e));
    }
    std::string segments_error;
    transcript = transcript_text(conn, meeting_id, &segments_error);
    if (!segments_error.empty()) {
      return std::unexpected(CommandError{ErrorKind::Storage, "Segments not found: " + segments_error, "no_transcript"});
    }
    notes = std::move(*loaded);
    meta = meeting_meta(*meeting);
  }
  auto page = client.create_meeting_page(meta, notes, transcript);
  if (!page) return std::unexpected(page.error());
  // The page is there now: what its meeting's finish could not make is over.
  if (auto held = state.lock()) {
    meetings::clear_follow_up_failure(**held, meeting_id,
                                      kNotionPageTarget);
  }
  return OrderedJson(*page);
}

CommandResult notion_post_action_items(db::DbState& state, std::string_view meeting_id,
                                       const NotionClientMaker& make_client) {
  NotionClient client;
  std::string title;
  std::vector<ActionItemForPost> rows;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    db::Connection& conn = **held;
    client = make_client(conn);
    if (!client.configured()) return std::unexpected(notion_not_configured());
    title = notion_meeting_title(conn, meeting_id);
    auto read = action_items::meeting_items_for_post(conn, meeting_id);
    if (!read) {
      return std::unexpected((read.error().at_prepare ? "Failed to prepare query: " : "Failed to query action items: ") +
                             read.error().message);
    }
    if (!read->row_errors.empty()) return std::unexpected("Row error: " + read->row_errors.front());
    rows = notion_items_of(std::move(read->items));
  }
  auto posted = client.post_action_items(title, rows);
  if (!posted) return std::unexpected(posted.error());
  return notion_rows_result(*posted);
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  // Reading a key does not need the managed key manager's lock; a broken
  // one leaves only the environment variable.
  static const auto client_for = [](CallContext& c) {
    std::optional<security::KeyManager> keys;
    if (auto held = c.state<security::KeyManagerState>("keychain").lock()) keys = **held;
    return NotionClientMaker([keys](db::Connection& conn) {
      return NotionClient::from_keychain_or_env(conn, keys ? &*keys : nullptr);
    });
  };
  table.when_done("notion_export_meeting", kStore | kSecrets, [](CallContext& c) {
    return cmd::notion_export_meeting(c.state<db::DbState>(), c.arg<std::string>("meetingId"), client_for(c));
  });
  table.when_done("notion_post_action_items", kStore | kSecrets, [](CallContext& c) {
    return cmd::notion_post_action_items(c.state<db::DbState>(), c.arg<std::string>("meetingId"), client_for(c));
  });

  // The settings section. Connecting and testing wait on Notion; the rest
  // answer from the store and the secret store at once.
  table.when_done("notion_connect", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    const std::string token = c.arg<std::string>("token");
    // A copy of the manager, so its lock is not held while Notion answers.
    std::optional<security::KeyManager> keys;
    {
      auto held = c.state<security::KeyManagerState>("keychain").lock();
      if (!held) return std::unexpected("Lock error: " + held.error().message());
      keys = **held;
    }
    return cmd::notion_connect(c.state<db::DbState>(), *keys, token, NotionTransport::from_env());
  });
  table.when_done("notion_test_connection", kStore | kSecrets, [](CallContext& c) {
    return cmd::notion_test_connection(c.state<db::DbState>(), client_for(c));
  });
  table.at_once("notion_status", kStore | kSecrets, [](CallContext& c) {
    return cmd::notion_status(c.state<db::DbState>(), client_for(c));
  });
  table.at_once("notion_disconnect", kStore | kSecrets, [](CallContext& c) {
    std::optional<security::KeyManager> keys;
    if (auto held = c.state<security::KeyManagerState>("keychain").lock()) keys = **held;
    return cmd::notion_disconnect(c.state<db::DbState>(), keys ? &*keys : nullptr);
  });
  table.at_once("notion_save_database", kStore, [](CallContext& c) {
    return cmd::notion_save_database(c.state<db::DbState>(), c.arg<std::string>("databaseId"),
                                     c.arg<std::string>("databaseName"));
  });
  table.at_once("notion_auto_post_action_items_get", kStore, [](CallContext& c) {
    return cmd::notion_auto_post_action_items_get(c.state<db::DbState>());
  });
  table.at_once("notion_auto_post_action_items_set", kStore, [](CallContext& c) {
    return cmd::notion_auto_post_action_items_set(c.state<db::DbState>(), c.arg<bool>("value"));
  });
}

}  // namespace quil::integrations
