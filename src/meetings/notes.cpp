#include "meetings/notes.hpp"

#include <array>

#include "db/protected_text.hpp"
#include "meetings/notes_rows.hpp"
#include "meetings/record_events.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::meetings {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

std::shared_ptr<spdlog::logger> notes_log() { return util::logger("quil::db"); }

// ==== the read model ====

std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> chunks;
  for (size_t start = 0;;) {
    size_t at = text.find(separator, start);
    chunks.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return chunks;
    start = at + separator.size();
  }
}

// The text's lines (a carriage return before a line feed dropped), trimmed,
// blank ones left out.
std::vector<std::string> entry_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_on(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = util::trim_white_space(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

// Paragraphs when the text has a blank line, otherwise lines.
std::vector<std::string> split_summary(std::string_view text) {
  if (text.find("\n\n") == std::string_view::npos) return entry_lines(text);
  std::vector<std::string> paragraphs;
  for (std::string_view chunk : split_on(text, "\n\n")) {
    std::string_view trimmed = util::trim_white_space(chunk);
    if (!trimmed.empty()) paragraphs.emplace_back(trimmed);
  }
  return paragraphs;
}

// One stored column read as a JSON array; empty when absent or unreadable.
template <class T, class F>
std::vector<T> read_column_list(const std::optional<std::string>& text, F read_element) {
  if (!text) return {};
  auto list = util::read_whole(*text, [&](JsonReader& in) { return util::read_list<T>(in, read_element); });
  return list ? std::move(*list) : std::vector<T>{};
}

JsonRead<std::string> read_text(JsonReader& in) { return in.read_string(); }

JsonRead<std::string> read_decision_content(JsonReader& in) {
  struct Stored {
    std::string content;
  };
  static const std::array<JsonField<Stored>, 1> fields = {{
      {"content", "", true, util::read_member<&Stored::content>},
  }};
  auto decision = util::read_record(in, fields, JsonRecordForm{"struct Decision", ""});
  if (!decision) return std::unexpected(decision.error());
  return std::move(decision->content);
}

// An action item as notes generation or a field edit stored it.
struct StoredActionItem {
  std::optional<std::string> owner;
  std::string task;
  std::optional<std::string> due;
  std::optional<std::string> status;
  std::optional<bool> done;
};

JsonRead<FrontendActionItem> read_stored_action_item(JsonReader& in) {
  using S = StoredActionItem;
  static const std::array<JsonField<S>, 5> fields = {{
      {"owner", "assignee", false, util::read_member<&S::owner>},
      {"task", "", true, util::read_member<&S::task>},
      {"due", "deadline", false, util::read_member<&S::due>},
      {"status", "", false, util::read_member<&S::status>},
      {"done", "", false, util::read_member<&S::done>},
  }};
  auto stored = util::read_record(in, fields, JsonRecordForm{"struct ActionItem", ""});
  if (!stored) return std::unexpected(stored.error());
  // Without an explicit flag the status decides, by the tracker's own rule,
  // so the notes view and the tracker agree on which items are finished.
  bool done = stored->done.value_or(stored->status && meetings::is_done_status(*stored->status));
  return FrontendActionItem{std::move(stored->owner), std::move(stored->task), std::move(stored->due), done};
}

struct StoredDiscussion {
  std::string title;
  std::vector<std::string> bullets;
};

JsonRead<StoredDiscussion> read_stored_discussion(JsonReader& in) {
  using D = StoredDiscussion;
  static const std::array<JsonField<D>, 2> fields = {{
      {"title", "topic", false, util::read_member<&D::title>},
      {"bullets", "key_points", false, util::read_member<&D::bullets>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct Discussion", ""});
}

std::vector<FrontendTopic> read_topics(const std::optional<std::string>& raw_json) {
  struct Stored {
    std::vector<StoredDiscussion> discussions;
  };
  static const std::array<JsonField<Stored>, 1> fields = {{
      {"discussions", "", false,
       [](JsonReader& r, Stored& s) {
         return util::assign(s.discussions, util::read_list<StoredDiscussion>(r, read_stored_discussion));
       }},
  }};
  if (!raw_json) return {};
  auto stored = util::read_whole(*raw_json, [](JsonReader& in) {
    return util::read_record(in, fields, JsonRecordForm{"struct MeetingNotes", ""});
  });
  if (!stored) return {};
  std::vector<FrontendTopic> topics;
  for (StoredDiscussion& d : stored->discussions) {
    if (util::trim_white_space(d.title).empty() && d.bullets.empty()) continue;
    std::erase_if(d.bullets, [](const std::string& b) { return util::trim_white_space(b).empty(); });
    topics.push_back({std::move(d.title), std::move(d.bullets)});
  }
  return topics;
}

// The columns the read model reads, in the order notes_from_row takes them.
db::ProtectedFields read_notes_fields(db::Connection& conn) {
  return db::ProtectedFields(conn, {db::ProtectedColumn::NotesSummary, db::ProtectedColumn::NotesDecisions,
                                db::ProtectedColumn::NotesActionItems, db::ProtectedColumn::NotesSuggestions,
                                db::ProtectedColumn::NotesOpenTopics, db::ProtectedColumn::NotesRawJson});
}

// The opened values of read_notes_fields, in its order.
FrontendNotes notes_from_row(const std::vector<std::optional<std::string>>& row) {
  FrontendNotes notes;
  notes.summary = split_summary(row[0].value_or(""));
  notes.decisions = read_column_list<std::string>(row[1], read_decision_content);
  notes.action_items = read_column_list<FrontendActionItem>(row[2], read_stored_action_item);
  notes.suggestions = read_column_list<std::string>(row[3], read_text);
  notes.open_topics = read_column_list<std::string>(row[4], read_text);
  notes.topics = read_topics(row[5]);
  return notes;
}

// ---- FrontendNotes from JSON ----

JsonRead<FrontendActionItem> read_frontend_action_item(JsonReader& in) {
  using A = FrontendActionItem;
  static const std::array<JsonField<A>, 4> fields = {{
      {"owner", "", false, util::read_member<&A::owner>},
      {"task", "", true, util::read_member<&A::task>},
      {"due", "", false, util::read_member<&A::due>},
      {"done", "", true, util::read_member<&A::done>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct FrontendActionItem", ""});
}

JsonRead<FrontendTopic> read_frontend_topic(JsonReader& in) {
  using T = FrontendTopic;
  static const std::array<JsonField<T>, 2> fields = {{
      {"title", "", true, util::read_member<&T::title>},
      {"bullets", "", true, util::read_member<&T::bullets>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct FrontendTopic", ""});
}

JsonRead<FrontendNotes> read_frontend_notes_value(JsonReader& in) {
  using N = FrontendNotes;
  static const std::array<JsonField<N>, 6> fields = {{
      {"summary", "", true, util::read_member<&N::summary>},
      {"decisions", "", true, util::read_member<&N::decisions>},
      {"action_items", "", true,
       [](JsonReader& r, N& n) {
         return util::assign(n.action_items, util::read_list<FrontendActionItem>(r, read_frontend_action_item));
       }},
      {"suggestions", "", true, util::read_member<&N::suggestions>},
      {"open_topics", "", true, util::read_member<&N::open_topics>},
      {"topics", "", false,
       [](JsonReader& r, N& n) { return util::assign(n.topics, util::read_list<FrontendTopic>(r, read_frontend_topic)); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct FrontendNotes", ""});
}

// ==== field edits ====

enum class EditShape { Text, Decisions, Texts, ActionItems };

struct EditableField {
  std::string_view name;
  EditShape shape;
  db::ProtectedColumn column;  // the column's name comes from here, never from the caller
};

constexpr std::array<EditableField, 5> kEditableFields = {{
    {"summary", EditShape::Text, db::ProtectedColumn::NotesSummary},
    {"decisions", EditShape::Decisions, db::ProtectedColumn::NotesDecisions},
    {"suggestions", EditShape::Texts, db::ProtectedColumn::NotesSuggestions},
    {"open_topics", EditShape::Texts, db::ProtectedColumn::NotesOpenTopics},
    {"action_items", EditShape::ActionItems, db::ProtectedColumn::NotesActionItems},
}};

// Writes the edited field as the connection's key dictates, its nonce
// rewritten with it. The number of rows changed.
db::Result<int64_t> write_field(db::Connection& conn, const EditableField& field, const std::string& stored,
                            const std::string& now, std::string_view meeting_id) {
  const db::ProtectedFields protect(conn, {field.column});
  auto stmt = conn.prepare(
      fmt::format("UPDATE notes SET updated_at = ?1, {} WHERE meeting_id = ?2", protect.assignments(3)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(now, meeting_id);
  if (auto bound = protect.bind(*stmt, 3, {stored}); !bound) return std::unexpected(bound.error());
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  return conn.changes();
}

const EditableField* find_editable_field(std::string_view name) {
  for (const EditableField& field : kEditableFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The edited field as a JSON value: the text for the summary, the list of
// entries (objects with their keys in byte order) for the others.
nlohmann::json edited_value(EditShape shape, std::string_view value) {
  if (shape == EditShape::Text) return std::string(value);
  nlohmann::json list = nlohmann::json::array();
  for (std::string& line : entry_lines(value)) {
    if (shape == EditShape::Decisions) list.push_back({{"content", std::move(line)}});
    if (shape == EditShape::Texts) list.push_back(std::move(line));
    if (shape == EditShape::ActionItems) list.push_back({{"due", nullptr}, {"owner", nullptr}, {"task", std::move(line)}});
  }
  return list;
}

// The edited list of action items comes as plain lines; each keeps the
// owner and deadline (and whatever else the notes held) of the stored item
// it stands for: the one with the same text, or, when the list kept its
// length, the one in its place (the user rewrote that item's words).
void keep_owners_and_deadlines(nlohmann::json& edited, const std::optional<std::string>& stored_text) {
  if (!stored_text) return;
  const nlohmann::json stored = util::parse_json(*stored_text).value_or(nlohmann::json());
  if (!stored.is_array()) return;
  std::vector<bool> taken(stored.size(), false);
  std::vector<std::optional<size_t>> source(edited.size());
  const auto task_of = [](const nlohmann::json& item) -> std::string {
    const auto it = item.is_object() ? item.find("task") : item.end();
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (size_t i = 0; i < edited.size(); ++i) {
    const std::string task = task_of(edited[i]);
    for (size_t j = 0; j < stored.size(); ++j) {
      if (!taken[j] && stored[j].is_object() && task_of(stored[j]) == task) {
        taken[j] = true;
        source[i] = j;
        break;
      }
    }
  }
  if (edited.size() == stored.size()) {
    for (size_t i = 0; i < edited.size(); ++i) {
      if (!source[i] && !taken[i] && stored[i].is_object()) {
        taken[i] = true;
        source[i] = i;
      }
    }
  }
  for (size_t i = 0; i < edited.size(); ++i) {
    if (!source[i]) continue;
    nlohmann::json kept = stored[*source[i]];
    kept["task"] = edited[i]["task"];
    edited[i] = std::move(kept);
  }
}

nlohmann::json merge_field_stamp(db::Connection& conn, std::string_view meeting_id, std::string_view field,
                                 const std::string& now) {
  nlohmann::json stamps = read_notes_field_stamps(conn, meeting_id);
  stamps[std::string(field)] = now;
  auto written = conn.execute("UPDATE notes SET fields_updated_at = ?1 WHERE meeting_id = ?2", compact_json(stamps),
                              meeting_id);
  if (!written) notes_log()->warn("device sync: notes field timestamp write failed: {}", written.error().message());
  return stamps;
}

// Announces the edit; device sync queues it from there.
void announce_field_edit(db::Connection& conn, std::string_view meeting_id, std::string_view field,
                         nlohmann::json value, nlohmann::json stamps) {
  const MeetingView view = read_meeting_view(conn, meeting_id);
  RecordEvent event{.change = RecordChange::NotesStored, .meeting_id = std::string(meeting_id), .view = view,
                    .conn = conn};
  event.origin = NotesOrigin::Edited;
  event.edited_field = std::string(field);
  event.edited_value = std::move(value);
  event.fields_updated_at = std::move(stamps);
  record_events().publish(event);
}

}  // namespace

// ==== public ====

OrderedJson to_json(const FrontendActionItem& item) {
  return QUIL_JSON_FIELDS(item, owner, task, due, done);
}

OrderedJson to_json(const FrontendTopic& topic) {
  return QUIL_JSON_FIELDS(topic, title, bullets);
}

OrderedJson to_json(const FrontendNotes& notes) {
  OrderedJson out = QUIL_JSON_FIELDS(notes, summary, decisions);
  out["action_items"] = OrderedJson::array();
  for (const FrontendActionItem& item : notes.action_items) out["action_items"].push_back(to_json(item));
  QUIL_JSON_ADD_FIELDS(out, notes, suggestions, open_topics);
  out["topics"] = OrderedJson::array();
  for (const FrontendTopic& topic : notes.topics) out["topics"].push_back(to_json(topic));
  return out;
}

util::JsonRead<FrontendNotes> read_frontend_notes(std::string_view text) {
  return util::read_whole(text, read_frontend_notes_value);
}

util::JsonRead<FrontendNotes> read_frontend_notes(util::JsonReader& in) { return read_frontend_notes_value(in); }

db::Result<std::optional<FrontendNotes>> get_meeting_notes(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedFields fields = read_notes_fields(conn);
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM notes WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1", fields.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FrontendNotes>();
  auto opened = fields.open(*stmt, 0);
  if (!opened) return std::unexpected(opened.error());
  return std::optional<FrontendNotes>(notes_from_row(*opened));
}

std::expected<std::optional<FrontendNotes>, CommandError> get_notes_for_meeting(db::DbState& state,
                                                                                std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto notes = get_meeting_notes(**held, meeting_id);
  if (!notes) return std::unexpected(command_error(notes.error()).prefixed("Failed to get notes: "));
  return std::move(*notes);
}

std::expected<void, CommandError> update_note_field(db::DbState& state, std::string_view meeting_id,
                                                    std::string_view field, std::string_view value) {
  const EditableField* editable = find_editable_field(field);
  if (editable == nullptr) return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("Unknown field: {}", field)});
  nlohmann::json new_value = edited_value(editable->shape, value);

  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  db::Connection& conn = **held;
  if (editable->shape == EditShape::ActionItems) keep_owners_and_deadlines(new_value, stored_notes_action_items(conn, meeting_id));
  const std::string stored = editable->shape == EditShape::Text ? std::string(value) : compact_json(new_value);
  const std::string now = util::now_rfc3339();
  auto updated = write_field(conn, *editable, stored, now, meeting_id);
  if (!updated) return std::unexpected(command_error(updated.error()).prefixed("Failed to update note field: "));
  // Without a notes row the edit went nowhere: say so, and queue nothing
  // that would carry a partial notes record to other devices.
  if (*updated == 0) {
    return std::unexpected(
        CommandError{ErrorKind::NotFound, fmt::format("Failed to update note field: no notes for meeting {}", meeting_id)});
  }
  nlohmann::json stamps = merge_field_stamp(conn, meeting_id, field, now);
  notes_log()->info("updated notes.{} for meeting {}", field, meeting_id);
  announce_field_edit(conn, meeting_id, field, std::move(new_value), std::move(stamps));
  return {};
}

namespace cmd {

CommandResult get_notes_for_meeting(db::DbState& state, const std::string& meeting_id) {
  auto notes = meetings::get_notes_for_meeting(state, meeting_id);
  if (!notes) return std::unexpected(notes.error());
  return *notes ? to_json(**notes) : OrderedJson(nullptr);
}

CommandResult update_note_field(db::DbState& state, const std::string& meeting_id, const std::string& field,
                                const std::string& value) {
  auto updated = meetings::update_note_field(state, meeting_id, field, value);
  if (!updated) return std::unexpected(updated.error());
  return OrderedJson(nullptr);
}

}  // namespace cmd
}  // namespace quil::meetings
