// The export and share commands. The store-backed ones hold the shared
// connection's lock for the whole call: they load the meeting, its notes
// (a meeting without notes cannot be exported) and its transcript, render,
// write one audit record and deliver. Errors are English:
//   export_meeting_json      {meetingId}                    -> the JSON document
//   export_meeting_markdown  {meetingId}                    -> the Markdown document
//   export_meeting_to_file   {meetingId, format, destPath}  -> destPath
//       "json" (exactly) writes JSON, anything else Markdown; only to a path
//       the program's save dialog returned (kPathRefused, NotPermitted),
//       replaced atomically, the audit record only after the write
//   share_meeting_email      {meetingId, to}                -> the mailto link
//       to empty or an address (util::plausible_email), else "invalid email
//       address: <to>" (InvalidInput)
//   share_meeting_clipboard  {meetingId}                    -> null
//   share_meeting_link       {meetingId}                    -> "quil://meeting/<id>"
// Loading errors: "DB lock failed: <lock>" (Storage), "Meeting not found:
// <db error>" (NotFound, or the store's kind), then those of
// meetings::load_notes (their kind and code: "no_notes" for a meeting
// without notes) and meetings::load_segments (Storage). Audit failures are
// logged only.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "pal/chosen_paths.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::exports {

inline constexpr std::string_view kPathRefused =
    "Export path refused: choose the destination in the save dialog";

void register_commands(CommandTable& table);

// Puts text on the clipboard; "Failed to access clipboard: <reason>" when
// this desktop gives none (NotConfigured, code "unavailable", as every part
// the program was started without) or "Failed to set clipboard text:
// <reason>" (no kind).
using ClipboardWriter = std::function<std::expected<void, CommandError>(std::string_view text)>;
// The desktop's clipboard (X11), opened on first use and kept, so the text
// stays offered after the call; in a headless run the process's own
// (pal/headless_clipboard.hpp).
ClipboardWriter desktop_clipboard();

namespace cmd {
CommandResult export_meeting_json(db::DbState& state, std::string_view meeting_id);
CommandResult export_meeting_markdown(db::DbState& state, std::string_view meeting_id);
CommandResult export_meeting_to_file(db::DbState& state, pal::ChosenPaths& chosen, std::string_view meeting_id,
                                     std::string_view format, const std::string& dest_path);
CommandResult share_meeting_email(db::DbState& state, std::string_view meeting_id, std::string_view to);
CommandResult share_meeting_clipboard(db::DbState& state, std::string_view meeting_id, const ClipboardWriter& clipboard);
CommandResult share_meeting_link(std::string_view meeting_id);
}  // namespace cmd

}  // namespace quil::exports
