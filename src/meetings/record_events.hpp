// What changed in the meeting records, announced to the features that
// follow them (task list, minutes index, entity mentions, device sync, ...).
// meetings/ publishes; each feature subscribes through a listen function of
// its own, and the app wires them once at start-up.
//
// Contract:
// - An event is published once per change, after the writer's write is in
//   the store (a writer that batches rows in a transaction of its own
//   publishes after its commit; a writer called inside a caller's open
//   transaction publishes inside it, as its own write is).
// - Listeners run synchronously, in the order they subscribed, on the
//   writer's thread, with the writer's connection (event.conn), which the
//   writer has to itself for the call. A listener that needs more than a
//   short write opens its own connection with init_db.
// - A listener's failure (an error it returns or an exception it throws)
//   is logged with its name ("[records] listener <name> failed on <event>
//   of <meeting>: <error>") and never undoes the write nor stops the
//   listeners after it.
// - subscribe, unsubscribe and publish are safe from any thread; a listener
//   added or removed while an event is being published takes effect from
//   the next event.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::meetings {

// SegmentsEdited: the user corrected stored segments in place (a line's
// text, one line's speaker, or a speaker renamed throughout the meeting,
// with the notes' action items that name that speaker).
enum class RecordChange { NotesStored, MeetingReady, SegmentsReplaced, Trashed, Restored, Deleted, SegmentsEdited };

// "notes stored", "meeting ready", "segments replaced", "trashed",
// "restored", "deleted", "segments edited".
std::string_view change_name(RecordChange change);

// How stored notes came to be.
enum class NotesOrigin {
  Generated,  // a whole record stored here (generation, regeneration, imports)
  Edited,     // one field edited by the user
  Synced,     // taken from another device by device sync
};

// A meeting as the listeners see it, read once per event by meetings/,
// decrypted with the connection's field key.
struct MeetingView {
  std::string id;
  bool exists = false;  // false when the row is gone (after a deletion, or an unknown id)
  std::optional<std::string> title;
  std::string status;
  std::optional<std::string> date;
  std::optional<int64_t> duration_sec;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> participants;  // the attendees as stored
  std::optional<std::string> deleted_at;     // set while the meeting lies in the trash
  bool has_notes = false;
  std::string notes_summary;  // in clear; "" without notes or when it cannot be opened
  // The whole notes record, on "notes stored" of a generated or synced
  // record only.
  std::optional<MeetingNotes> notes;

  bool in_trash() const { return deleted_at.has_value(); }
  // The title, or "無題の会議" when the meeting has none.
  std::string title_or_untitled() const;
};

struct RecordEvent {
  RecordChange change;
  std::string meeting_id;
  const MeetingView& view;
  db::Connection& conn;
  // On "notes stored"; on "meeting ready", Synced when another device made
  // the meeting ready, else Generated.
  NotesOrigin origin = NotesOrigin::Generated;
  std::string model;                  // Generated and Synced: the notes' model
  nlohmann::json fields_updated_at;   // the field times the store now holds
  std::string edited_field;           // Edited: the field's name
  nlohmann::json edited_value;        // Edited: the field's stored value
  // Whether the notes' summary is stored encrypted (kept out of indexes).
  bool summary_encrypted = false;
};

class RecordEvents {
 public:
  // A listener returns an error text on failure.
  using Listener = std::function<std::expected<void, std::string>(const RecordEvent&)>;

  RecordEvents();
  ~RecordEvents();
  RecordEvents(const RecordEvents&) = delete;
  RecordEvents& operator=(const RecordEvents&) = delete;

  // Adds a listener; name is used in log lines. Returns its id.
  uint64_t subscribe(std::string name, Listener listener);
  // Removes it; an unknown id is ignored.
  void unsubscribe(uint64_t id);
  // Calls every listener with the event, as the contract above says.
  void publish(const RecordEvent& event) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's bus: every writer of the meeting records publishes here.
RecordEvents& record_events();

// The meeting as a view (exists false when there is no row). A failed read
// leaves the view with what it could read and logs the failure.
MeetingView read_meeting_view(db::Connection& conn, std::string_view meeting_id);

// Reads the meeting's view and publishes the change on record_events().
// For changes other than "notes stored".
void announce(db::Connection& conn, RecordChange change, std::string_view meeting_id);
// The same, for a change that came from another device (origin Synced).
void announce_synced(db::Connection& conn, RecordChange change, std::string_view meeting_id);

}  // namespace quil::meetings
