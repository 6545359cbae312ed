// Rebuilding a meeting's tracker rows when its notes are saved, without
// losing what the user did to them.
//
// Each action item of the new notes is matched with one of the meeting's
// current rows: first by equal task text (white space at the ends aside),
// then, for the items still unmatched, with the unmatched row at the same
// position. A matched item keeps its row's id (so its priority rank and
// its reward follow it), its schedule and project, its done flag once the
// user set it, and the task fields and details the user edited
// (user_marks); the rest comes from the notes. Unmatched items get new
// ids; unmatched rows go. Manual items are never touched.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::action_items {

// Replaces the meeting's rows with the notes' items (a blank task gives no
// row), as above. Runs in the caller's transaction. Fails only when the
// old rows cannot be deleted, and then adds nothing; an item that cannot
// be written is logged ("[db] action_items insert failed for <meeting>:
// <error>", "[db] action_items meta failed for <meeting>: <error>") and
// skipped.
std::expected<void, std::string> replace_meeting_items(db::Connection& conn, std::string_view meeting_id,
                                                       std::string_view meeting_title,
                                                       const std::vector<meetings::ActionItem>& items);

}  // namespace quil::action_items
