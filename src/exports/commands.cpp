#include "exports/commands.hpp"

#include <memory>
#include <mutex>

#include "audit/audit.hpp"
#include "command/command.hpp"
#include "exports/json_export.hpp"
#include "exports/markdown.hpp"
#include "exports/share.hpp"
#include "meetings/notes_rows.hpp"
#include "meetings/segment_rows.hpp"
#include "pal/platform.hpp"
#include "pal/headless_clipboard.hpp"
#include "pal/x11_keys.hpp"
#include "util/log.hpp"
#include "util/mail_domains.hpp"
#include "util/private_files.hpp"

namespace quil::exports {
namespace {

auto export_log() { return util::logger("quil::exports"); }

struct Loaded {
  meetings::Meeting meeting;
  meetings::MeetingNotes notes;
  std::vector<meetings::TranscriptSegment> segments;
};

std::expected<Loaded, CommandError> load(db::Connection& conn, std::string_view meeting_id) {
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(command_error(meeting.error()).prefixed("Meeting not found: "));
  auto notes = meetings::load_notes(conn, meeting_id);
  if (!notes) return std::unexpected(command_error(notes.error()));
  auto segments = meetings::load_segments(conn, meeting_id);
  // Every failure of the transcript's read is the store's.
  if (!segments) return std::unexpected(CommandError{ErrorKind::Storage, segments.error()});
  return Loaded{std::move(*meeting), std::move(*notes), std::move(*segments)};
}

// Runs body(conn, loaded) with the shared connection locked throughout.
template <class Body>
CommandResult with_meeting(db::DbState& state, std::string_view meeting_id, Body body) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock failed: " + held.error().message()});
  auto loaded = load(**held, meeting_id);
  if (!loaded) return std::unexpected(loaded.error());
  return body(**held, *loaded);
}

void record(db::Connection& conn, audit::AuditAction action, std::string_view meeting_id, const std::string& details,
           std::string_view what) {
  if (auto logged = audit::log_audit(conn, "", action, "meeting", meeting_id, details); !logged) {
    export_log()->warn("audit log failed for {}: {}", what, logged.error());
  }
}

}  // namespace

ClipboardWriter desktop_clipboard() {
  return [](std::string_view text) -> std::expected<void, CommandError> {
    if (pal::headless_clipboard_in_use()) {
      if (auto kept = pal::headless_clipboard_write(text); !kept) return std::unexpected("Failed to set clipboard text: " + kept.error());
      return {};
    }
    static std::mutex mutex;
    static std::unique_ptr<pal::Clipboard> clipboard;
    std::lock_guard lock(mutex);
    if (!clipboard) {
      auto opened = pal::open_x11_clipboard();
      if (!opened) {
        return std::unexpected(CommandError{ErrorKind::NotConfigured, "Failed to access clipboard: " + opened.error(), "unavailable"});
      }
      clipboard = std::move(*opened);
    }
    if (auto done = clipboard->write_text(text); !done) return std::unexpected("Failed to set clipboard text: " + done.error());
    return {};
  };
}

namespace cmd {

CommandResult export_meeting_json(db::DbState& state, std::string_view meeting_id) {
  return with_meeting(state, meeting_id, [&](db::Connection& conn, const Loaded& m) -> CommandResult {
    record(conn, audit::AuditAction::TranscriptExported, meeting_id, R"({"format":"json"})", "json export");
    auto text = meeting_to_json(m.meeting, m.notes, m.segments);
    if (!text) return std::unexpected(text.error());
    return OrderedJson(std::move(*text));
  });
}

CommandResult export_meeting_markdown(db::DbState& state, std::string_view meeting_id) {
  return with_meeting(state, meeting_id, [&](db::Connection& conn, const Loaded& m) -> CommandResult {
    record(conn, audit::AuditAction::TranscriptExported, meeting_id, R"({"format":"markdown"})", "markdown export");
    return OrderedJson(meeting_to_markdown(m.meeting, m.notes, m.segments));
  });
}

CommandResult export_meeting_to_file(db::DbState& state, pal::ChosenPaths& chosen, std::string_view meeting_id,
                                     std::string_view format, const std::string& dest_path) {
  // Only where the user chose to save: a page must not be able to name any
  // file of the user's to be overwritten.
  if (!chosen.may_save(dest_path) || !std::filesystem::path(dest_path).is_absolute()) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kPathRefused)});
  }
  return with_meeting(state, meeting_id, [&](db::Connection& conn, const Loaded& m) -> CommandResult {
    const bool json = format == "json";
    std::string text;
    if (json) {
      auto rendered = meeting_to_json(m.meeting, m.notes, m.segments);
      if (!rendered) return std::unexpected(rendered.error());
      text = std::move(*rendered);
    } else {
      text = meeting_to_markdown(m.meeting, m.notes, m.segments);
    }
    if (auto written = util::write_private_file(dest_path, text); !written) {
      return std::unexpected("Failed to write export file: " + written.error());
    }
    chosen.saved(dest_path);
    record(conn, audit::AuditAction::TranscriptExported, meeting_id,
          fmt::format(R"({{"format":"{}","dest":"file"}})", json ? "json" : "markdown"), "file export");
    return OrderedJson(dest_path);
  });
}

CommandResult share_meeting_email(db::DbState& state, std::string_view meeting_id, std::string_view to) {
  // No address yet is a mail the user addresses in the mail program.
  if (!to.empty() && !util::plausible_email(to)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid email address: {}", to)});
  }
  return with_meeting(state, meeting_id, [&](db::Connection& conn, const Loaded& m) -> CommandResult {
    const std::string body = meeting_to_markdown(m.meeting, m.notes, m.segments);
    const std::string subject = m.meeting.title.value_or("会議メモ");
    record(conn, audit::AuditAction::MeetingShared, meeting_id, R"({"method":"email"})", "email share");
    return OrderedJson(mailto_link(to, subject, body));
  });
}

CommandResult share_meeting_clipboard(db::DbState& state, std::string_view meeting_id, const ClipboardWriter& clipboard) {
  return with_meeting(state, meeting_id, [&](db::Connection& conn, const Loaded& m) -> CommandResult {
    const std::string text = meeting_to_markdown(m.meeting, m.notes, m.segments);
    record(conn, audit::AuditAction::MeetingShared, meeting_id, R"({"method":"clipboard"})", "clipboard share");
    if (auto done = clipboard(text); !done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
}

CommandResult share_meeting_link(std::string_view meeting_id) {
  if (meeting_id.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "meeting_id must not be empty"});
  return OrderedJson(meeting_link(meeting_id));
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  table.at_once("export_meeting_json", kStore | kAudit, [](CallContext& c) {
    return cmd::export_meeting_json(c.state<db::DbState>(), c.arg<std::string>("meetingId"));
  });
  table.at_once("export_meeting_markdown", kStore | kAudit, [](CallContext& c) {
    return cmd::export_meeting_markdown(c.state<db::DbState>(), c.arg<std::string>("meetingId"));
  });
  table.at_once("export_meeting_to_file", kStore | kAudit | kFiles, [](CallContext& c) {
    auto [meeting_id, format, dest] = c.args<std::string, std::string, std::string>("meetingId", "format", "destPath");
    auto& platform = c.state<pal::Platform>("services");
    return cmd::export_meeting_to_file(c.state<db::DbState>(), *platform.chosen_paths, meeting_id, format, dest);
  });
  table.at_once("share_meeting_email", kStore | kAudit, [](CallContext& c) {
    auto [meeting_id, to] = c.args<std::string, std::string>("meetingId", "to");
    return cmd::share_meeting_email(c.state<db::DbState>(), meeting_id, to);
  });
  table.at_once("share_meeting_clipboard", kStore | kAudit, [](CallContext& c) {
    static const ClipboardWriter clipboard = desktop_clipboard();
    return cmd::share_meeting_clipboard(c.state<db::DbState>(), c.arg<std::string>("meetingId"), clipboard);
  });
  table.at_once("share_meeting_link", kNothing,
                [](CallContext& c) { return cmd::share_meeting_link(c.arg<std::string>("meetingId")); });
}

}  // namespace quil::exports
