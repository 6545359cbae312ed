#include "action_items/tracker.hpp"

#include <array>
#include <set>

#include "db/protected_text.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::action_items {
namespace {

constexpr std::string_view kCreateTable = R"SQL(
CREATE TABLE IF NOT EXISTS action_items_tracker (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  meeting_title TEXT NOT NULL DEFAULT '',
  assignee TEXT NOT NULL DEFAULT '',
  task TEXT NOT NULL,
  deadline TEXT DEFAULT NULL,
  done INTEGER DEFAULT 0,
  priority TEXT NOT NULL DEFAULT 'medium',
  project TEXT DEFAULT NULL,
  description TEXT DEFAULT NULL,
  subtasks_json TEXT DEFAULT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_action_items_meeting ON action_items_tracker(meeting_id);
CREATE INDEX IF NOT EXISTS idx_action_items_deadline ON action_items_tracker(deadline);
CREATE INDEX IF NOT EXISTS idx_action_items_assignee ON action_items_tracker(assignee);
)SQL";

// The leading keys of the items' listing order (item_views.cpp), so a
// reader that stops early sorts only the few items it reads.
constexpr std::string_view kOrderIndex =
    "CREATE INDEX IF NOT EXISTS idx_action_items_order ON action_items_tracker("
    "CASE WHEN deadline IS NULL THEN 1 ELSE 0 END, deadline)";

// What the user changed on an item, by id, so a new save of its meeting's
// notes keeps it (carry_over.cpp): a mask of UserMark bits, and the notes'
// wording of an item the user edited. The trigger lets no mark outlive its
// item, however the item goes (a delete, its meeting deleted for good).
constexpr std::string_view kUserMarksTable =
    "CREATE TABLE IF NOT EXISTS action_item_user_marks ("
    "action_item_id TEXT PRIMARY KEY, marks INTEGER NOT NULL DEFAULT 0, notes_task TEXT);"
    "CREATE TRIGGER IF NOT EXISTS action_item_user_marks_follow AFTER DELETE ON action_items_tracker "
    "BEGIN DELETE FROM action_item_user_marks WHERE action_item_id = old.id; END;";

struct AddedColumn {
  std::string_view name;
  std::string_view declaration;
};

// The only columns ever added, so the ALTER text is built from constants alone.
constexpr std::array<AddedColumn, 6> kAddedColumns = {{
    {"priority", "TEXT NOT NULL DEFAULT 'medium'"},
    {"project", "TEXT"},
    {"description", "TEXT"},
    {"subtasks_json", "TEXT"},
    {"scheduled_at", "TEXT"},
    {"updated_at", "TEXT"},
}};

// table is one of this file's constant names.
std::expected<std::set<std::string>, std::string> table_columns(db::Connection& conn, std::string_view table) {
  auto info = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return std::unexpected("Failed to read table_info: " + info.error().message());
  std::set<std::string> names;
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected("Failed to query table_info: " + row.error().message());
    if (!*row) break;
    if (!info->is_null(1)) names.insert(info->column_text(1));
  }
  return names;
}

std::expected<void, std::string> add_column_if_missing(db::Connection& conn, const AddedColumn& column) {
  auto names = table_columns(conn, "action_items_tracker");
  if (!names) return std::unexpected(names.error());
  if (names->contains(std::string(column.name))) return {};
  auto added = conn.exec_batch(
      fmt::format("ALTER TABLE action_items_tracker ADD COLUMN {} {};", column.name, column.declaration));
  if (!added) return std::unexpected(fmt::format("Failed to add column {}: {}", column.name, added.error().message()));
  return {};
}

}  // namespace

std::expected<void, std::string> create_action_items_table(db::Connection& conn) {
  if (auto created = conn.exec_batch(kCreateTable); !created) {
    return std::unexpected("Failed to create action_items_tracker table: " + created.error().message());
  }
  for (const AddedColumn& column : kAddedColumns) {
    if (auto added = add_column_if_missing(conn, column); !added) return added;
  }
  if (auto indexed = conn.exec_batch(kOrderIndex); !indexed) {
    return std::unexpected("Failed to create action_items_tracker index: " + indexed.error().message());
  }
  if (auto marks = conn.exec_batch(kUserMarksTable); !marks) {
    return std::unexpected("Failed to create action_item_user_marks table: " + marks.error().message());
  }
  // Files whose marks table predates the notes' wording.
  auto marks_columns = table_columns(conn, "action_item_user_marks");
  if (!marks_columns) return std::unexpected(marks_columns.error());
  if (!marks_columns->contains("notes_task")) {
    if (auto added = conn.exec_batch("ALTER TABLE action_item_user_marks ADD COLUMN notes_task TEXT;"); !added) {
      return std::unexpected("Failed to add column notes_task: " + added.error().message());
    }
  }
  return {};
}

std::string normalize_priority(std::string_view priority) {
  std::string lowered = util::ascii_lower(util::trim_white_space(priority));
  return lowered == "high" || lowered == "low" ? lowered : "medium";
}

std::expected<void, std::string> insert_action_item(db::Connection& conn, std::string_view id,
                                                    std::string_view meeting_id, std::string_view meeting_title,
                                                    std::string_view assignee, std::string_view task,
                                                    const std::optional<std::string>& deadline,
                                                    std::string_view priority, std::string_view status,
                                                    const std::optional<std::string>& project) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerAssignee});
  auto inserted = [&]() -> db::Result<void> {
    auto stmt = conn.prepare(fmt::format(
        "INSERT OR REPLACE INTO action_items_tracker "
        "(id, meeting_id, meeting_title, deadline, priority, project, done, {}) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, {})",
        protect.columns(), protect.placeholders(8)));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(id, meeting_id, meeting_title, deadline, normalize_priority(priority), project,
                   meetings::is_done_status(status));
    if (auto bound = protect.bind(*stmt, 8, {task, assignee}); !bound) return bound;
    return stmt->run();
  }();
  if (!inserted) return std::unexpected("Failed to insert action item: " + inserted.error().message());
  return {};
}

std::expected<void, std::string> set_action_meta(db::Connection& conn, std::string_view id,
                                                 const std::optional<std::string>& description,
                                                 const std::optional<std::string>& subtasks_json) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::TrackerDescription, db::ProtectedColumn::TrackerSubtasks});
  auto updated = [&]() -> db::Result<void> {
    auto stmt = conn.prepare(fmt::format("UPDATE action_items_tracker SET {} WHERE id = ?1", protect.assignments(2)));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    if (auto bound = protect.bind(*stmt, 2, {description, subtasks_json}); !bound) return bound;
    return stmt->run();
  }();
  if (!updated) return std::unexpected("Failed to set action meta: " + updated.error().message());
  return {};
}

// Gives new_name to the meeting's tracker items assigned exactly old_name.
// The assignee may be encrypted, so each is compared in clear and the
// renamed ones are stored anew (sealed while the key is loaded).
db::Result<void> rename_tracker_assignee(db::Connection& conn, std::string_view meeting_id, std::string_view old_name,
                                         std::string_view new_name) {
  const db::ProtectedFields who(conn, {db::ProtectedColumn::TrackerAssignee});
  auto stmt = conn.prepare(fmt::format("SELECT rowid, {} FROM action_items_tracker WHERE meeting_id = ?1", who.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<int64_t> renamed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto opened = who.open(*stmt, 1);
    if (!opened) return std::unexpected(opened.error());
    if ((*opened)[0] == old_name) renamed.push_back(stmt->column_int(0));
  }
  if (renamed.empty()) return {};
  auto update = conn.prepare(fmt::format("UPDATE action_items_tracker SET {} WHERE rowid = ?1", who.assignments(2)));
  if (!update) return std::unexpected(update.error());
  for (int64_t rowid : renamed) {
    update->reset();
    update->bind(1, rowid);
    if (auto bound = who.bind(*update, 2, {new_name}); !bound) return bound;
    if (auto done = update->run(); !done) return done;
  }
  return {};
}

namespace {

std::expected<void, std::string> changed_one(db::Result<int64_t> changed, std::string_view failure,
                                             std::string_view id) {
  if (!changed) return std::unexpected(fmt::format("{}{}", failure, changed.error().message()));
  if (*changed == 0) return std::unexpected(fmt::format("{}{}", kItemNotFound, id));
  return {};
}

}  // namespace

db::Result<void> add_user_marks(db::Connection& conn, std::string_view id, int64_t marks) {
  auto added = conn.execute(
      "INSERT INTO action_item_user_marks (action_item_id, marks) VALUES (?1, ?2) "
      "ON CONFLICT(action_item_id) DO UPDATE SET marks = marks | ?2",
      id, marks);
  if (!added) return std::unexpected(added.error());
  return {};
}

db::Result<int64_t> user_marks(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare("SELECT marks FROM action_item_user_marks WHERE action_item_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

db::Result<std::optional<std::string>> notes_task_of(db::Connection& conn, std::string_view id) {
  const db::ProtectedFields wording(conn, {db::ProtectedColumn::TrackerNotesTask});
  auto stmt =
      conn.prepare(fmt::format("SELECT {} FROM action_item_user_marks WHERE action_item_id = ?1", wording.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto opened = wording.open(*stmt, 0);
  if (!opened) return std::unexpected(opened.error());
  return std::move((*opened)[0]);
}

db::Result<void> set_notes_task(db::Connection& conn, std::string_view id, std::string_view task) {
  const db::ProtectedFields wording(conn, {db::ProtectedColumn::TrackerNotesTask});
  auto stmt = conn.prepare(fmt::format(
      "INSERT INTO action_item_user_marks (action_item_id, marks, {}) VALUES (?1, 0, {}) "
      "ON CONFLICT(action_item_id) DO UPDATE SET {}",
      wording.columns(), wording.placeholders(2), wording.excluded()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  if (auto bound = wording.bind(*stmt, 2, {task}); !bound) return bound;
  return stmt->run();
}

namespace {

// The task of a meeting's item as the notes gave it, read before the user's
// first edit replaces it; none for a manual item, an item edited before or
// no such row.
db::Result<std::optional<std::string>> task_before_first_edit(db::Connection& conn, std::string_view id) {
  auto marks = user_marks(conn, id);
  if (!marks) return std::unexpected(marks.error());
  if ((*marks & kUserEdited) != 0) return std::optional<std::string>{};
  const db::ProtectedFields text(conn, {db::ProtectedColumn::TrackerTask});
  auto stmt = conn.prepare(
      fmt::format("SELECT {} FROM action_items_tracker WHERE id = ?1 AND meeting_id <> ?2", text.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(id, kManualMeetingId);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto opened = text.open(*stmt, 0);
  if (!opened) return std::unexpected(opened.error());
  return std::move((*opened)[0]);
}

}  // namespace

std::expected<std::string, std::string> create_manual_item(db::Connection& conn, std::string_view task,
                                                           std::string_view assignee,
                                                           const std::optional<std::string>& deadline,
                                                           std::string_view priority,
                                                           const std::optional<std::string>& project) {
  std::string id = util::new_uuid_v4();
  auto inserted = insert_action_item(conn, id, kManualMeetingId, kManualMeetingTitle, assignee, task, deadline,
                                     priority, "open", project);
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

std::expected<void, std::string> update_item(db::Connection& conn, std::string_view id, std::string_view task,
                                             std::string_view assignee, const std::optional<std::string>& deadline,
                                             std::string_view priority, const std::optional<std::string>& project) {
  auto notes_task = task_before_first_edit(conn, id);
  if (!notes_task) return std::unexpected("Failed to update action item: " + notes_task.error().message());
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerAssignee});
  auto changed = [&]() -> db::Result<int64_t> {
    auto stmt = conn.prepare(fmt::format(
        "UPDATE action_items_tracker SET deadline = ?1, priority = ?2, project = ?3, {} WHERE id = ?4",
        protect.assignments(5)));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(deadline, normalize_priority(priority), project, id);
    if (auto bound = protect.bind(*stmt, 5, {task, assignee}); !bound) return std::unexpected(bound.error());
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return conn.changes();
  }();
  if (auto one = changed_one(changed, "Failed to update action item: ", id); !one) return one;
  if (*notes_task) {
    if (auto kept = set_notes_task(conn, id, **notes_task); !kept) {
      return std::unexpected("Failed to update action item: " + kept.error().message());
    }
  }
  if (auto marked = add_user_marks(conn, id, kUserEdited); !marked) {
    return std::unexpected("Failed to update action item: " + marked.error().message());
  }
  return {};
}

std::expected<void, std::string> mark_done(db::Connection& conn, std::string_view id, bool done) {
  auto changed = conn.execute("UPDATE action_items_tracker SET done = ?1 WHERE id = ?2", done ? 1 : 0, id);
  if (auto one = changed_one(changed, "Failed to update action item: ", id); !one) return one;
  if (auto marked = add_user_marks(conn, id, kUserSetDone); !marked) {
    return std::unexpected("Failed to update action item: " + marked.error().message());
  }
  return {};
}

std::expected<void, std::string> set_scheduled(db::Connection& conn, std::string_view id,
                                               const std::optional<std::string>& scheduled_at) {
  auto changed = conn.execute("UPDATE action_items_tracker SET scheduled_at = ?1 WHERE id = ?2", scheduled_at, id);
  return changed_one(changed, "Failed to set scheduled_at: ", id);
}

std::expected<void, std::string> set_user_action_meta(db::Connection& conn, std::string_view id,
                                                      const std::optional<std::string>& description,
                                                      const std::optional<std::string>& subtasks_json) {
  if (auto set = set_action_meta(conn, id, description, subtasks_json); !set) return set;
  if (conn.changes() == 0) return {};
  if (auto marked = add_user_marks(conn, id, kUserDetailed); !marked) {
    return std::unexpected("Failed to set action meta: " + marked.error().message());
  }
  return {};
}

std::expected<void, std::string> delete_item(db::Connection& conn, std::string_view id) {
  auto changed = conn.execute("DELETE FROM action_items_tracker WHERE id = ?1", id);
  return changed_one(changed, "Failed to delete action item: ", id);  // its marks go with it (the trigger)
}

db::Result<std::optional<int64_t>> item_done_value(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare("SELECT done FROM action_items_tracker WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  return stmt->column_opt_int(0);
}

std::expected<ItemsForPost, ItemsForPostError> meeting_items_for_post(db::Connection& conn,
                                                                      std::string_view meeting_id) {
  const db::ProtectedFields text(conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerAssignee});
  auto stmt = conn.prepare(fmt::format(
      "SELECT id, deadline, done, {} FROM action_items_tracker WHERE meeting_id = ?1 ORDER BY rowid", text.selected()));
  if (!stmt) return std::unexpected(ItemsForPostError{.at_prepare = true, .message = stmt.error().message()});
  stmt->bind(1, meeting_id);
  ItemsForPost out;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      if (first) return std::unexpected(ItemsForPostError{.message = row.error().message()});
      out.row_errors.push_back(row.error().message());
      break;
    }
    if (!*row) break;
    db::RowReader r(*stmt);
    ItemForPost item{.id = r.text(0), .deadline = r.opt_text(1), .done = r.integer(2) != 0};
    if (r.failed()) {
      out.row_errors.push_back(r.error().message());
      continue;
    }
    auto opened = text.open(*stmt, 3);
    if (!opened || !(*opened)[0]) {
      out.row_errors.push_back(opened ? std::string("task is NULL") : opened.error().message());
      continue;
    }
    item.task = std::move(*(*opened)[0]);
    item.assignee = std::move((*opened)[1]);
    out.items.push_back(std::move(item));
  }
  return out;
}

db::Result<std::optional<ItemForIssue>> item_for_issue(db::Connection& conn, std::string_view id) {
  const db::ProtectedFields text(conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerAssignee,
                                        db::ProtectedColumn::TrackerDescription});
  auto stmt = conn.prepare(
      fmt::format("SELECT deadline, meeting_title, {} FROM action_items_tracker WHERE id = ?1", text.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ItemForIssue>{};
  db::RowReader r(*stmt);
  ItemForIssue item{.deadline = r.opt_text(0), .meeting_title = r.opt_text(1).value_or("")};
  if (r.failed()) return std::unexpected(r.error());
  auto opened = text.open(*stmt, 2);
  if (!opened) return std::unexpected(opened.error());
  item.task = (*opened)[0].value_or("");
  item.assignee = (*opened)[1].value_or("");
  item.description = (*opened)[2];
  return std::optional<ItemForIssue>(std::move(item));
}

}  // namespace quil::action_items
