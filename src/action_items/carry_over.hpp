// Rebuilding a meeting's tracker rows when its notes are saved, without
// losing what the user did to them.
//
// Each action item of the new notes is matched with the meeting's current
// row that is the same item: the one whose wording in the notes is equal
// once width, letter case and white space are set aside (for an item the
// user edited, the notes' wording kept for it, see notes_task_of). Never by
// position: when regenerated notes drop or add an item, its neighbours are
// other items. A matched item keeps its row's id (so its priority rank and
// its reward follow it), its schedule and project, its done flag once the
// user set it, and the task fields and details the user edited
// (user_marks); the rest comes from the notes. Unmatched items are new,
// with new ids and their own text; unmatched rows go, and their marks with
// them. Manual items are never touched.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::meetings {
class RecordEvents;
}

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

// Keeps the task list in step with the notes: on every whole notes record
// stored (generated or synced), replace_meeting_items in a transaction of
// its own, under the meeting's title ("無題の会議" without one). Nothing
// changes when the writer's connection is inside a transaction already.
// Failures are logged ("[db] insert_note action_items tx begin failed:
// ...", "... delete failed for <meeting>: ...", "... tx commit failed:
// ...").
void listen(meetings::RecordEvents& events);

}  // namespace quil::action_items
