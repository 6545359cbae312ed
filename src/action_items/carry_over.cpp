#include "action_items/carry_over.hpp"

#include "db/sqlite.hpp"
#include "meetings/record_events.hpp"
#include <optional>

#include "action_items/item_views.hpp"
#include "action_items/tracker.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::action_items {
namespace {

std::shared_ptr<spdlog::logger> carry_log() { return util::logger("quil::db"); }

struct OldRow {
  ActionItemView item;
  int64_t marks = 0;
  std::optional<std::string> notes_task;  // kept for an edited item
  std::string match_key;                  // the notes' wording, folded
  bool taken = false;
};

std::optional<std::string> carried_description(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  std::string_view trimmed = util::trim_white_space(*description);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The subtasks whose title is not blank, as compact JSON; none when none remain.
std::optional<std::string> carried_subtasks_json(const std::vector<meetings::SubTask>& subtasks) {
  std::vector<meetings::SubTask> kept;
  for (const meetings::SubTask& subtask : subtasks) {
    if (!util::trim_white_space(subtask.title).empty()) kept.push_back(subtask);
  }
  if (kept.empty()) return std::nullopt;
  try {
    return compact_json(meetings::to_json(kept));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The meeting's rows as they stand, with the user's marks; empty when they
// cannot be read (the items are then stored as the notes give them). An
// edited item is known by the notes' wording kept for it; one edited before
// that wording was kept, by its own text.
std::vector<OldRow> read_old_rows(db::Connection& conn, std::string_view meeting_id) {
  std::vector<OldRow> rows;
  auto items = get_items_by_meeting(conn, meeting_id);
  if (!items) {
    carry_log()->warn("[db] action_items of {} not carried over: {}", meeting_id, items.error());
    return rows;
  }
  for (ActionItemView& item : *items) {
    const int64_t marks = user_marks(conn, item.id).value_or(0);
    OldRow row{.item = std::move(item), .marks = marks};
    if ((row.marks & kUserEdited) != 0) {
      auto wording = notes_task_of(conn, row.item.id);
      if (wording) {
        row.notes_task = std::move(*wording);
      } else {
        carry_log()->warn("[db] action_items wording of an edited item of {} not read: {}", meeting_id,
                          wording.error().message());
      }
    }
    row.match_key = util::fold_for_matching(row.notes_task.value_or(row.item.task));
    rows.push_back(std::move(row));
  }
  return rows;
}

// For each new item, the index of the old row that is the same item: the
// first one not yet taken whose wording is equal once folded (width, case
// and white space aside). A position says nothing: when the notes drop or
// add an item, the neighbours are other items.
std::vector<std::optional<size_t>> match_old_rows(const std::vector<const meetings::ActionItem*>& items,
                                                  std::vector<OldRow>& old) {
  std::vector<std::optional<size_t>> matched(items.size());
  for (size_t j = 0; j < items.size(); ++j) {
    const std::string key = util::fold_for_matching(items[j]->task);
    for (size_t i = 0; i < old.size(); ++i) {
      if (!old[i].taken && old[i].match_key == key) {
        old[i].taken = true;
        matched[j] = i;
        break;
      }
    }
  }
  return matched;
}

std::string old_subtasks_json(const std::vector<meetings::SubTask>& subtasks) {
  return subtasks.empty() ? std::string() : compact_json(meetings::to_json(subtasks));
}

// The old row's marks went with it; the same item gets them back, and an
// edited one the notes' present wording, by which the next save finds it.
void keep_user_marks(db::Connection& conn, std::string_view meeting_id, const meetings::ActionItem& item,
                     const OldRow* old) {
  if (old == nullptr || old->marks == 0) return;
  if (auto marked = add_user_marks(conn, old->item.id, old->marks); !marked) {
    carry_log()->warn("[db] action_items marks not carried over for {}: {}", meeting_id, marked.error().message());
  }
  if ((old->marks & kUserEdited) == 0) return;
  if (auto kept = set_notes_task(conn, old->item.id, item.task); !kept) {
    carry_log()->warn("[db] action_items wording not kept for {}: {}", meeting_id, kept.error().message());
  }
}

void store_carried_item(db::Connection& conn, std::string_view meeting_id, std::string_view title,
                const meetings::ActionItem& item, const OldRow* old) {
  const bool edited = old != nullptr && (old->marks & kUserEdited) != 0;
  const bool detailed = old != nullptr && (old->marks & kUserDetailed) != 0;
  const std::string id = old != nullptr ? old->item.id : util::new_uuid_v4();
  std::string status = item.status;
  if (old != nullptr && (old->marks & kUserSetDone) != 0) status = old->item.done ? "done" : "open";
  auto inserted =
      edited ? insert_action_item(conn, id, meeting_id, title, old->item.assignee, old->item.task, old->item.deadline,
                                  old->item.priority, status, old->item.project)
             : insert_action_item(conn, id, meeting_id, title, item.owner.value_or(""), item.task, item.deadline,
                                  item.priority, status, old != nullptr ? old->item.project : std::nullopt);
  if (!inserted) {
    carry_log()->warn("[db] action_items insert failed for {}: {}", meeting_id, inserted.error());
    return;
  }
  keep_user_marks(conn, meeting_id, item, old);
  std::optional<std::string> description = carried_description(item.description);
  std::optional<std::string> subtasks = carried_subtasks_json(item.subtasks);
  if (detailed) {
    description = old->item.description;
    subtasks = old->item.subtasks.empty() ? std::nullopt : std::optional(old_subtasks_json(old->item.subtasks));
  }
  if (auto meta = set_action_meta(conn, id, description, subtasks); !meta) {
    carry_log()->warn("[db] action_items meta failed for {}: {}", meeting_id, meta.error());
  }
  if (old != nullptr && old->item.scheduled_at) {
    if (auto scheduled = set_scheduled(conn, id, old->item.scheduled_at); !scheduled) {
      carry_log()->warn("[db] action_items schedule not carried over for {}: {}", meeting_id, scheduled.error());
    }
  }
}

}  // namespace

std::expected<void, std::string> replace_meeting_items(db::Connection& conn, std::string_view meeting_id,
                                                       std::string_view meeting_title,
                                                       const std::vector<meetings::ActionItem>& items) {
  std::vector<OldRow> old = read_old_rows(conn, meeting_id);
  auto cleared = conn.execute("DELETE FROM action_items_tracker WHERE meeting_id = ?1", meeting_id);
  if (!cleared) return std::unexpected(cleared.error().message());
  std::vector<const meetings::ActionItem*> kept;
  for (const meetings::ActionItem& item : items) {
    if (!util::trim_white_space(item.task).empty()) kept.push_back(&item);
  }
  const std::vector<std::optional<size_t>> matched = match_old_rows(kept, old);
  for (size_t j = 0; j < kept.size(); ++j) {
    store_carried_item(conn, meeting_id, meeting_title, *kept[j], matched[j] ? &old[*matched[j]] : nullptr);
  }
  return {};
}

void listen(meetings::RecordEvents& events) {
  events.subscribe("task list", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::NotesStored || !e.view.notes) return {};
    auto log = util::logger("quil::db");
    auto tx = db::Transaction::begin(e.conn);
    if (!tx) {
      log->warn("[db] insert_note action_items tx begin failed: {}", tx.error().message());
      return {};
    }
    // The user's work on the items (done marks, edits, schedules, details,
    // ranks) stays with the items the new notes still hold.
    if (auto replaced = replace_meeting_items(e.conn, e.meeting_id, e.view.title_or_untitled(), e.view.notes->action_items);
        !replaced) {
      log->warn("[db] insert_note action_items delete failed for {}: {}", e.meeting_id, replaced.error());
    }
    if (auto committed = tx->commit(); !committed) {
      log->warn("[db] insert_note action_items tx commit failed: {}", committed.error().message());
    }
    return {};
  });
}

}  // namespace quil::action_items
