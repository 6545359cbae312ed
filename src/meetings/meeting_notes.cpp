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

// ---- member records ----

JsonRead<Decision> read_decision(JsonReader& in) {
  static const std::array<JsonField<Decision>, 3> fields = {{
      {"content", "", true, util::read_member<&Decision::content>},
      {"owner", "", false, util::read_member<&Decision::owner>},
      {"context", "", false, util::read_member<&Decision::context>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Decision", "struct Decision with 3 elements"});
}

JsonRead<SubTask> read_subtask(JsonReader& in) {
  static const std::array<JsonField<SubTask>, 2> fields = {{
      {"title", "", true, util::read_member<&SubTask::title>},
      {"done", "", false, util::read_member<&SubTask::done>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct SubTask", "struct SubTask with 2 elements"});
}

JsonRead<ActionItem> read_action_item(JsonReader& in) {
  using A = ActionItem;
  static const std::array<JsonField<A>, 7> fields = {{
      {"owner", "assignee", false, util::read_member<&A::owner>},
      {"task", "", true, util::read_member<&A::task>},
      {"deadline", "", false, util::read_member<&A::deadline>},
      {"priority", "", false, util::read_member<&A::priority>},
      {"status", "", false, util::read_member<&A::status>},
      {"description", "", false, util::read_member<&A::description>},
      {"subtasks", "", false,
       [](JsonReader& r, A& a) { return assign(a.subtasks, read_list<SubTask>(r, read_subtask)); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct ActionItem", "struct ActionItem with 7 elements"});
}

JsonRead<KeyNumber> read_key_number(JsonReader& in) {
  static const std::array<JsonField<KeyNumber>, 3> fields = {{
      {"metric", "unit", false, util::read_member<&KeyNumber::metric>},
      {"value", "", true, util::read_member<&KeyNumber::value>},
      {"context", "", true, util::read_member<&KeyNumber::context>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct KeyNumber", "struct KeyNumber with 3 elements"});
}

JsonRead<Entity> read_entity(JsonReader& in) {
  static const std::array<JsonField<Entity>, 3> fields = {{
      {"name", "", true, util::read_member<&Entity::name>},
      {"type", "", false, util::read_member<&Entity::type>},
      {"role", "", false, util::read_member<&Entity::role>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Entity", "struct Entity with 3 elements"});
}

JsonRead<PreviousActionStatus> read_previous_action(JsonReader& in) {
  using P = PreviousActionStatus;
  static const std::array<JsonField<P>, 4> fields = {{
      {"task", "", true, util::read_member<&P::task>},
      {"original_owner", "", false, util::read_member<&P::original_owner>},
      {"status", "", true, util::read_member<&P::status>},
      {"notes", "", false, util::read_member<&P::notes>},
  }};
  return read_record(in, fields,
                     JsonRecordForm{"struct PreviousActionStatus", "struct PreviousActionStatus with 4 elements"});
}

JsonRead<Sentiment> read_sentiment(JsonReader& in) {
  static const std::array<JsonField<Sentiment>, 2> fields = {{
      {"overall", "", true, util::read_member<&Sentiment::overall>},
      {"notes", "", false, util::read_member<&Sentiment::notes>},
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
      {"topic", "", true, util::read_member<&D::topic>},
      {"background", "", false, util::read_member<&D::background>},
      {"key_points", "", false, util::read_member<&D::key_points>},
      {"rationale", "", false, util::read_member<&D::rationale>},
      {"implications", "", false, util::read_member<&D::implications>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Discussion", "struct Discussion with 5 elements"});
}

JsonRead<QualityNote> read_quality_note(JsonReader& in) {
  using Q = QualityNote;
  static const std::array<JsonField<Q>, 3> fields = {{
      {"issue", "", true, util::read_member<&Q::issue>},
      {"affected_section", "", false, util::read_member<&Q::affected_section>},
      {"confidence", "", false, util::read_member<&Q::confidence>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct QualityNote", "struct QualityNote with 3 elements"});
}

JsonRead<CustomSection> read_custom_section(JsonReader& in) {
  using C = CustomSection;
  static const std::array<JsonField<C>, 3> fields = {{
      {"title", "", true, util::read_member<&C::title>},
      {"format", "", false, util::read_member<&C::format>},
      {"data", "", false, util::read_member<&C::data>},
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
      {"title", "", false, util::read_member<&N::title>},
      {"tags", "", false, util::read_member<&N::tags>},
      {"summary", "", true, util::read_member<&N::summary>},
      {"decisions", "", false, [](JsonReader& r, N& n) { return list_into(r, n.decisions, read_decision); }},
      {"action_items", "", false, [](JsonReader& r, N& n) { return list_into(r, n.action_items, read_action_item); }},
      {"key_numbers", "", false, [](JsonReader& r, N& n) { return list_into(r, n.key_numbers, read_key_number); }},
      {"suggestions", "", false, util::read_member<&N::suggestions>},
      {"entities", "", false, [](JsonReader& r, N& n) { return list_into(r, n.entities, read_entity); }},
      {"open_questions", "", false, util::read_member<&N::open_questions>},
      {"risks", "", false, util::read_member<&N::risks>},
      {"open_topics", "", false, util::read_member<&N::open_topics>},
      {"previous_action_status", "", false,
       [](JsonReader& r, N& n) { return list_into(r, n.previous_action_status, read_previous_action); }},
      {"sentiment", "", false, [](JsonReader& r, N& n) { return assign(n.sentiment, read_optional_sentiment(r)); }},
      {"meeting_type", "", false, util::read_member<&N::meeting_type>},
      {"discussions", "", false, [](JsonReader& r, N& n) { return list_into(r, n.discussions, read_discussion); }},
      {"exec_highlights", "", false, util::read_member<&N::exec_highlights>},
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
