#include "sync/queue.hpp"

#include "meetings/record_events.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "db/db.hpp"
#include "db/protected_text.hpp"
#include "util/time.hpp"

namespace quil::sync {

SyncQueue::SyncQueue(std::filesystem::path data_dir, AttachKey attach_key)
    : dir_(std::move(data_dir)), attach_key_(std::move(attach_key)) {}

std::expected<db::Connection, std::string> SyncQueue::open() const {
  auto conn = db::init_db(dir_);
  if (!conn) return std::unexpected("failed to open sync db: " + conn.error().message());
  if (attach_key_) {
    if (auto attached = attach_key_(*conn); !attached) return std::unexpected("failed to open sync db: " + attached.error());
  }
  return std::move(*conn);
}

std::expected<std::vector<SyncItem>, std::string> SyncQueue::get_pending() const {
  auto conn = open();
  if (!conn) return std::unexpected(conn.error());
  const db::ProtectedFields protect(*conn, {db::ProtectedColumn::SyncQueueData});
  auto stmt = conn->prepare(fmt::format(
      "SELECT id, table_name, operation, COALESCE(created_at, ''), synced, {} FROM sync_queue "
      "WHERE synced = 0 ORDER BY created_at ASC, id ASC",
      protect.selected()));
  if (!stmt) return std::unexpected("prepare get_pending failed: " + stmt.error().message());
  std::vector<SyncItem> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(out.empty() ? "query get_pending failed: " + row.error().message()
                                                 : "row error: " + row.error().message());
    if (!*row) break;
    SyncItem item;
    item.id = stmt->column_text(0);
    item.table_name = stmt->column_text(1);
    const std::string op = stmt->column_text(2);
    item.operation = op == "update" ? db::SyncOp::Update : op == "delete" ? db::SyncOp::Delete : db::SyncOp::Insert;
    item.created_at = stmt->column_text(3);
    item.synced = stmt->column_int(4) != 0;
    item.stored_data = stmt->column_text(5);
    auto data = protect.open(*stmt, 5);
    if (!data) return std::unexpected("row error: " + data.error().message());
    item.data = (*data)[0].value_or("");
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<bool, std::string> SyncQueue::mark_synced(const SyncItem& item) const {
  auto conn = open();
  if (!conn) return std::unexpected("mark_synced failed: " + conn.error());
  auto changed = conn->execute(
      "UPDATE sync_queue SET synced = 1 WHERE id = ?1 AND COALESCE(created_at, '') = ?2 AND data = ?3",
      item.id, item.created_at, item.stored_data);
  if (!changed) return std::unexpected("mark_synced failed: " + changed.error().message());
  if (*changed > 0) return true;
  auto exists = conn->execute("UPDATE sync_queue SET id = id WHERE id = ?1", item.id);
  if (!exists) return std::unexpected("mark_synced failed: " + exists.error().message());
  if (*exists == 0) return std::unexpected("no sync_queue item with id: " + item.id);
  return false;
}

std::expected<int64_t, std::string> SyncQueue::pending_count() const {
  auto conn = open();
  if (!conn) return std::unexpected("pending_count failed: " + conn.error());
  auto stmt = conn->prepare("SELECT COUNT(*) FROM sync_queue WHERE synced = 0");
  if (!stmt) return std::unexpected("pending_count failed: " + stmt.error().message());
  auto row = stmt->step();
  if (!row) return std::unexpected("pending_count failed: " + row.error().message());
  return *row ? stmt->column_int(0) : 0;
}

std::expected<void, std::string> note_known_record(db::Connection& conn, std::string_view table, std::string_view key) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::SyncQueueData});
  auto stmt = conn.prepare_cached(fmt::format(
      "INSERT INTO sync_queue (id, table_name, operation, created_at, synced, {}) VALUES (?1, ?2, 'update', ?3, 1, {}) "
      "ON CONFLICT(id) DO NOTHING",
      protect.columns(), protect.placeholders(4)));
  if (!stmt) return std::unexpected("note_known_record failed: " + stmt.error().message());
  (*stmt)->bind_all(fmt::format("{}:{}", table, key), table, util::now_rfc3339());
  auto done = protect.bind(**stmt, 4, {std::string_view("{}")});
  if (done) done = (*stmt)->run();
  (*stmt)->reset();
  if (!done) return std::unexpected("note_known_record failed: " + done.error().message());
  return {};
}

namespace {

void enqueue_stored_notes_change(const meetings::RecordEvent& e) {
  const meetings::MeetingNotes& notes = *e.view.notes;
  nlohmann::json change = {
      {"model", e.model},
      {"summary", notes.summary},
      {"decisions", meetings::to_json_value(notes.decisions)},
      {"action_items", meetings::to_json_value(notes.action_items)},
      {"key_numbers", meetings::to_json_value(notes.key_numbers)},
      {"suggestions", notes.suggestions},
      {"entities", meetings::to_json_value(notes.entities)},
      {"open_topics", notes.open_topics},
      {"fields_updated_at", e.fields_updated_at},
  };
  if (auto queued = db::enqueue_change(e.conn, "notes", db::SyncOp::Insert, e.meeting_id, change); !queued) {
    util::logger("quil::db")->warn("device sync enqueue (insert_note) failed: {}", queued.error());
  }
}

void enqueue_edited_notes_change(const meetings::RecordEvent& e) {
  nlohmann::json change = {{e.edited_field, e.edited_value}, {"fields_updated_at", e.fields_updated_at}};
  if (auto queued = db::enqueue_change(e.conn, "notes", db::SyncOp::Update, e.meeting_id, change); !queued) {
    util::logger("quil::db")->warn("device sync enqueue (update_note_field) failed: {}", queued.error());
  }
}

}  // namespace

void listen(meetings::RecordEvents& events) {
  events.subscribe("device sync queue", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::NotesStored) return {};
    // What sync brought from another device is already there.
    if (e.origin == meetings::NotesOrigin::Generated && e.view.notes) enqueue_stored_notes_change(e);
    if (e.origin == meetings::NotesOrigin::Edited) enqueue_edited_notes_change(e);
    return {};
  });
}

}  // namespace quil::sync
