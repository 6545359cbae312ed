#include "meetings/record_events.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "db/protected_text.hpp"
#include "util/log.hpp"

namespace quil::meetings {
namespace {

std::shared_ptr<spdlog::logger> record_events_log() { return util::logger("quil::meetings"); }

// The decrypted notes summary of the meeting's row; sets has_notes.
void read_view_summary(db::Connection& conn, MeetingView& view) {
  const db::ProtectedFields fields(conn, {db::ProtectedColumn::NotesSummary});
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM notes WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1", fields.selected()));
  if (!stmt) {
    record_events_log()->warn("[records] notes of {} unreadable: {}", view.id, stmt.error().message());
    return;
  }
  stmt->bind(1, view.id);
  auto row = stmt->step();
  if (!row || !*row) return;
  view.has_notes = true;
  auto opened = fields.open(*stmt, 0);
  if (!opened) {
    record_events_log()->warn("[records] notes summary of {} cannot be opened: {}", view.id, opened.error().message());
    return;
  }
  view.notes_summary = (*opened)[0].value_or("");
}

}  // namespace

std::string_view change_name(RecordChange change) {
  switch (change) {
    case RecordChange::NotesStored: return "notes stored";
    case RecordChange::MeetingReady: return "meeting ready";
    case RecordChange::SegmentsReplaced: return "segments replaced";
    case RecordChange::Trashed: return "trashed";
    case RecordChange::Restored: return "restored";
    case RecordChange::Deleted: return "deleted";
    case RecordChange::SegmentsEdited: return "segments edited";
  }
  return "unknown";
}

std::string MeetingView::title_or_untitled() const { return title.value_or("無題の会議"); }

struct RecordEvents::State {
  struct NamedRecordListener {
    uint64_t id;
    std::string name;
    std::shared_ptr<const RecordEvents::Listener> call;
  };
  mutable std::mutex mutex;
  uint64_t next_id = 1;
  std::vector<NamedRecordListener> listeners;
};

RecordEvents::RecordEvents() : state_(std::make_unique<State>()) {}
RecordEvents::~RecordEvents() = default;

uint64_t RecordEvents::subscribe(std::string name, Listener listener) {
  std::lock_guard lock(state_->mutex);
  const uint64_t id = state_->next_id++;
  state_->listeners.push_back({id, std::move(name), std::make_shared<const Listener>(std::move(listener))});
  return id;
}

void RecordEvents::unsubscribe(uint64_t id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->listeners, [id](const State::NamedRecordListener& l) { return l.id == id; });
}

void RecordEvents::publish(const RecordEvent& event) const {
  std::vector<State::NamedRecordListener> listeners;
  {
    std::lock_guard lock(state_->mutex);
    listeners = state_->listeners;
  }
  // Called without the lock held, so a listener may subscribe or publish.
  for (const State::NamedRecordListener& listener : listeners) {
    std::string failure;
    try {
      if (auto done = (*listener.call)(event); !done) failure = done.error();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      record_events_log()->warn("[records] listener {} failed on {} of {}: {}", listener.name,
                                change_name(event.change), event.meeting_id, failure);
    }
  }
}

RecordEvents& record_events() {
  static RecordEvents bus;
  return bus;
}

MeetingView read_meeting_view(db::Connection& conn, std::string_view meeting_id) {
  MeetingView view;
  view.id = std::string(meeting_id);
  // Prepared once per connection: a bulk deletion announces every meeting.
  auto cached = conn.prepare_cached(
      "SELECT title, status, date, duration_sec, created_at, updated_at, participants, deleted_at "
      "FROM meetings WHERE id = ?1");
  if (!cached) {
    record_events_log()->warn("[records] meeting {} unreadable: {}", meeting_id, cached.error().message());
    return view;
  }
  db::Statement& stmt = **cached;
  stmt.bind(1, meeting_id);
  auto row = stmt.step();
  if (!row) {
    record_events_log()->warn("[records] meeting {} unreadable: {}", meeting_id, row.error().message());
    return view;
  }
  if (!*row) return view;
  view.exists = true;
  auto read = db::read_row(stmt, view.title, db::null_as_default(view.status), view.date, view.duration_sec,
                           db::null_as_default(view.created_at), view.updated_at, view.participants, view.deleted_at);
  if (!read) record_events_log()->warn("[records] meeting {} unreadable: {}", meeting_id, read.error().message());
  stmt.reset();
  read_view_summary(conn, view);
  return view;
}

void announce(db::Connection& conn, RecordChange change, std::string_view meeting_id) {
  const MeetingView view = read_meeting_view(conn, meeting_id);
  record_events().publish(RecordEvent{.change = change, .meeting_id = std::string(meeting_id), .view = view, .conn = conn});
}

void announce_synced(db::Connection& conn, RecordChange change, std::string_view meeting_id) {
  const MeetingView view = read_meeting_view(conn, meeting_id);
  record_events().publish(RecordEvent{.change = change,
                                      .meeting_id = std::string(meeting_id),
                                      .view = view,
                                      .conn = conn,
                                      .origin = NotesOrigin::Synced});
}

}  // namespace quil::meetings
