#include "meetings/meeting_notes.hpp"

#include "util/json_fields.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::meetings {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;
using util::read_list;
using util::read_record;
using util::read_text_list;

// ---- member records ----

JsonRead<Decision> read_decision(JsonReader& in) {
  static const std::array<JsonField<Decision>, 3> fields = {{
      {"content", "", true, [](JsonReader& r, Decision& d) { return assign(d.content, r.read_string()); }},
      {"owner", "", false, [](JsonReader& r, Decision& d) { return assign(d.owner, r.read_optional_string()); }},
      {"context", "", false, [](JsonReader& r, Decision& d) { return assign(d.context, r.read_optional_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Decision", "struct Decision with 3 elements"});
}

JsonRead<SubTask> read_subtask(JsonReader& in) {
  static const std::array<JsonField<SubTask>, 2> fields = {{
      {"title", "", true, [](JsonReader& r, SubTask& s) { return assign(s.title, r.read_string()); }},
      {"done", "", false, [](JsonReader& r, SubTask& s) { return assign(s.done, r.read_bool()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct SubTask", "struct SubTask with 2 elements"});
}

JsonRead<ActionItem> read_action_item(JsonReader& in) {
  using A = ActionItem;
  static const std::array<JsonField<A>, 7> fields = {{
      {"owner", "assignee", false, [](JsonReader& r, A& a) { return assign(a.owner, r.read_optional_string()); }},
      {"task", "", true, [](JsonReader& r, A& a) { return assign(a.task, r.read_string()); }},
      {"deadline", "", false, [](JsonReader& r, A& a) { return assign(a.deadline, r.read_optional_string()); }},
      {"priority", "", false, [](JsonReader& r, A& a) { return assign(a.priority, r.read_string()); }},
      {"status", "", false, [](JsonReader& r, A& a) { return assign(a.status, r.read_string()); }},
      {"description", "", false,
       [](JsonReader& r, A& a) { return assign(a.description, r.read_optional_string()); }},
      {"subtasks", "", false,
       [](JsonReader& r, A& a) { return assign(a.subtasks, read_list<SubTask>(r, read_subtask)); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct ActionItem", "struct ActionItem with 7 elements"});
}

JsonRead<KeyNumber> read_key_number(JsonReader& in) {
  static const std::array<JsonField<KeyNumber>, 3> fields = {{
      {"metric", "unit", false, [](JsonReader& r, KeyNumber& k) { return assign(k.metric, r.read_optional_string()); }},
      {"value", "", true, [](JsonReader& r, KeyNumber& k) { return assign(k.value, r.read_string()); }},
      {"context", "", true, [](JsonReader& r, KeyNumber& k) { return assign(k.context, r.read_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct KeyNumber", "struct KeyNumber with 3 elements"});
}

JsonRead<Entity> read_entity(JsonReader& in) {
  static const std::array<JsonField<Entity>, 3> fields = {{
      {"name", "", true, [](JsonReader& r, Entity& e) { return assign(e.name, r.read_string()); }},
      {"type", "", false, [](JsonReader& r, Entity& e) { return assign(e.type, r.read_string()); }},
      {"role", "", false, [](JsonReader& r, Entity& e) { return assign(e.role, r.read_optional_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Entity", "struct Entity with 3 elements"});
}

JsonRead<PreviousActionStatus> read_previous_action(JsonReader& in) {
  using P = PreviousActionStatus;
  static const std::array<JsonField<P>, 4> fields = {{
      {"task", "", true, [](JsonReader& r, P& p) { return assign(p.task, r.read_string()); }},
      {"original_owner", "", false,
       [](JsonReader& r, P& p) { return assign(p.original_owner, r.read_optional_string()); }},
      {"status", "", true, [](JsonReader& r, P& p) { return assign(p.status, r.read_string()); }},
      {"notes", "", false, [](JsonReader& r, P& p) { return assign(p.notes, r.read_optional_string()); }},
  }};
  return read_record(in, fields,
                     JsonRecordForm{"struct PreviousActionStatus", "struct PreviousActionStatus with 4 elements"});
}

JsonRead<Sentiment> read_sentiment(JsonReader& in) {
  static const std::array<JsonField<Sentiment>, 2> fields = {{
      {"overall", "", true, [](JsonReader& r, Sentiment& s) { return assign(s.overall, r.read_string()); }},
      {"notes", "", false, [](JsonReader& r, Sentiment& s) { return assign(s.notes, r.read_optional_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Sentiment", "struct Sentiment with 2 elements"});
}

JsonRead<std::optional<Sentiment>> read_optional_sentiment(JsonReader& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<Sentiment>();
  return read_sentiment(in);
}

JsonRead<Discussion> read_discussion(JsonReader& in) {
  using D = Discussion;
  static const std::array<JsonField<D>, 5> fields = {{
      {"topic", "", true, [](JsonReader& r, D& d) { return assign(d.topic, r.read_string()); }},
      {"background", "", false, [](JsonReader& r, D& d) { return assign(d.background, r.read_optional_string()); }},
      {"key_points", "", false, [](JsonReader& r, D& d) { return assign(d.key_points, read_text_list(r)); }},
      {"rationale", "", false, [](JsonReader& r, D& d) { return assign(d.rationale, r.read_optional_string()); }},
      {"implications", "", false,
       [](JsonReader& r, D& d) { return assign(d.implications, r.read_optional_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Discussion", "struct Discussion with 5 elements"});
}

JsonRead<QualityNote> read_quality_note(JsonReader& in) {
  using Q = QualityNote;
  static const std::array<JsonField<Q>, 3> fields = {{
      {"issue", "", true, [](JsonReader& r, Q& q) { return assign(q.issue, r.read_string()); }},
      {"affected_section", "", false,
       [](JsonReader& r, Q& q) { return assign(q.affected_section, r.read_optional_string()); }},
      {"confidence", "", false, [](JsonReader& r, Q& q) { return assign(q.confidence, r.read_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct QualityNote", "struct QualityNote with 3 elements"});
}

JsonRead<CustomSection> read_custom_section(JsonReader& in) {
  using C = CustomSection;
  static const std::array<JsonField<C>, 3> fields = {{
      {"title", "", true, [](JsonReader& r, C& c) { return assign(c.title, r.read_string()); }},
      {"format", "", false, [](JsonReader& r, C& c) { return assign(c.format, r.read_string()); }},
      {"data", "", false, [](JsonReader& r, C& c) { return assign(c.data, r.read_value()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct CustomSection", "struct CustomSection with 3 elements"});
}

// ---- the whole record ----

template <class T>
JsonRead<void> list_into(JsonReader& in, std::vector<T>& target, JsonRead<T> (*read_element)(JsonReader&)) {
  return assign(target, read_list<T>(in, read_element));
}

JsonRead<MeetingNotes> read_notes(JsonReader& in) {
  using N = MeetingNotes;
  static const std::array<JsonField<N>, 18> fields = {{
      {"title", "", false, [](JsonReader& r, N& n) { return assign(n.title, r.read_string()); }},
      {"tags", "", false, [](JsonReader& r, N& n) { return assign(n.tags, read_text_list(r)); }},
      {"summary", "", true, [](JsonReader& r, N& n) { return assign(n.summary, r.read_string()); }},
      {"decisions", "", false, [](JsonReader& r, N& n) { return list_into(r, n.decisions, read_decision); }},
      {"action_items", "", false, [](JsonReader& r, N& n) { return list_into(r, n.action_items, read_action_item); }},
      {"key_numbers", "", false, [](JsonReader& r, N& n) { return list_into(r, n.key_numbers, read_key_number); }},
      {"suggestions", "", false, [](JsonReader& r, N& n) { return assign(n.suggestions, read_text_list(r)); }},
      {"entities", "", false, [](JsonReader& r, N& n) { return list_into(r, n.entities, read_entity); }},
      {"open_questions", "", false, [](JsonReader& r, N& n) { return assign(n.open_questions, read_text_list(r)); }},
      {"risks", "", false, [](JsonReader& r, N& n) { return assign(n.risks, read_text_list(r)); }},
      {"open_topics", "", false, [](JsonReader& r, N& n) { return assign(n.open_topics, read_text_list(r)); }},
      {"previous_action_status", "", false,
       [](JsonReader& r, N& n) { return list_into(r, n.previous_action_status, read_previous_action); }},
      {"sentiment", "", false, [](JsonReader& r, N& n) { return assign(n.sentiment, read_optional_sentiment(r)); }},
      {"meeting_type", "", false, [](JsonReader& r, N& n) { return assign(n.meeting_type, r.read_optional_string()); }},
      {"discussions", "", false, [](JsonReader& r, N& n) { return list_into(r, n.discussions, read_discussion); }},
      {"exec_highlights", "", false, [](JsonReader& r, N& n) { return assign(n.exec_highlights, read_text_list(r)); }},
      {"quality_notes", "", false, [](JsonReader& r, N& n) { return list_into(r, n.quality_notes, read_quality_note); }},
      {"custom_sections", "", false,
       [](JsonReader& r, N& n) { return list_into(r, n.custom_sections, read_custom_section); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct MeetingNotes", "struct MeetingNotes with 18 elements"});
}

template <class T>
JsonRead<std::vector<T>> read_list_text(std::string_view text, JsonRead<T> (*read_element)(JsonReader&)) {
  return util::read_whole(text, [&](JsonReader& in) { return read_list<T>(in, read_element); });
}

}  // namespace

util::JsonRead<MeetingNotes> read_meeting_notes(std::string_view text) { return util::read_whole(text, read_notes); }

util::JsonRead<std::vector<Decision>> read_decisions(std::string_view text) {
  return read_list_text<Decision>(text, read_decision);
}

util::JsonRead<std::vector<ActionItem>> read_action_items(std::string_view text) {
  return read_list_text<ActionItem>(text, read_action_item);
}

util::JsonRead<std::vector<SubTask>> read_subtasks(std::string_view text) {
  return read_list_text<SubTask>(text, read_subtask);
}

// ---- writing ----

OrderedJson to_json(const Decision& decision) {
  return QUIL_JSON_FIELDS(decision, content, owner, context);
}

OrderedJson to_json(const SubTask& subtask) {
  return QUIL_JSON_FIELDS(subtask, title, done);
}

OrderedJson to_json(const ActionItem& item) {
  OrderedJson out = QUIL_JSON_FIELDS(item, owner, task, deadline, priority, status, description);
  out["subtasks"] = to_json(item.subtasks);
  return out;
}

OrderedJson to_json(const KeyNumber& number) {
  return QUIL_JSON_FIELDS(number, metric, value, context);
}

OrderedJson to_json(const Entity& entity) {
  return QUIL_JSON_FIELDS(entity, name, type, role);
}

OrderedJson to_json(const PreviousActionStatus& status) {
  return QUIL_JSON_FIELDS(status, task, original_owner, status, notes);
}

OrderedJson to_json(const Sentiment& sentiment) {
  return QUIL_JSON_FIELDS(sentiment, overall, notes);
}

OrderedJson to_json(const Discussion& discussion) {
  OrderedJson out = QUIL_JSON_FIELDS(discussion, topic, background);
  out["key_points"] = to_json(discussion.key_points);
  QUIL_JSON_ADD_FIELDS(out, discussion, rationale, implications);
  return out;
}

OrderedJson to_json(const QualityNote& note) {
  return QUIL_JSON_FIELDS(note, issue, affected_section, confidence);
}

OrderedJson to_json(const CustomSection& section) {
  OrderedJson out = QUIL_JSON_FIELDS(section, title, format);
  out["data"] = OrderedJson(section.data);  // keeps the generic value's sorted keys
  return out;
}

OrderedJson to_json(const MeetingNotes& notes) {
  OrderedJson out = OrderedJson::object();
  out["title"] = notes.title;
  out["tags"] = to_json(notes.tags);
  out["summary"] = notes.summary;
  out["decisions"] = to_json(notes.decisions);
  out["action_items"] = to_json(notes.action_items);
  out["key_numbers"] = to_json(notes.key_numbers);
  out["suggestions"] = to_json(notes.suggestions);
  out["entities"] = to_json(notes.entities);
  out["open_questions"] = to_json(notes.open_questions);
  out["risks"] = to_json(notes.risks);
  out["open_topics"] = to_json(notes.open_topics);
  out["previous_action_status"] = to_json(notes.previous_action_status);
  out["sentiment"] = notes.sentiment ? to_json(*notes.sentiment) : OrderedJson(nullptr);
  out["meeting_type"] = or_null(notes.meeting_type);
  out["discussions"] = to_json(notes.discussions);
  out["exec_highlights"] = to_json(notes.exec_highlights);
  out["quality_notes"] = to_json(notes.quality_notes);
  out["custom_sections"] = to_json(notes.custom_sections);
  return out;
}

bool is_done_status(std::string_view status) {
  std::string_view trimmed = util::trim_white_space(status);
  if (trimmed == "完了") return true;  // what the notes prompts ask the models to write
  std::string lowered = util::ascii_lower(trimmed);
  return lowered == "done" || lowered == "completed";
}

}  // namespace quil::meetings
