// The structured meeting-notes record that notes generation produces, the
// store keeps and every later feature reads back, with its JSON text form.
//
// The JSON text is the contract between all of them. The writer emits every
// field of every record, in field order, compact, UTF-8 unescaped, an absent
// optional value as null. The reader accepts an object (or an array of the
// fields in order) holding at least the required fields and fills the rest
// with defaults; keys match exactly, "assignee" is read as ActionItem's
// "owner" and "unit" as KeyNumber's "metric", a field given twice or under
// both names fails, unknown keys are passed over. Reader errors are those of
// util::JsonReader ("missing field `summary` at line 1 column 2", ...).
//
// Records are plain values; copying one copies everything. Nothing here is
// shared, so no function needs a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace quil::meetings {

struct Decision {
  std::string content;                 // required
  std::optional<std::string> owner;
  std::optional<std::string> context;
  bool operator==(const Decision&) const = default;
};

struct SubTask {
  std::string title;  // required
  bool done = false;
  bool operator==(const SubTask&) const = default;
};

struct ActionItem {
  std::optional<std::string> owner;  // also read from "assignee"
  std::string task;                  // required
  std::optional<std::string> deadline;
  std::string priority = "medium";
  std::string status = "open";
  std::optional<std::string> description;
  std::vector<SubTask> subtasks;
  bool operator==(const ActionItem&) const = default;
};

// Whether an item whose notes give this status is finished: "done" or
// "completed" (without regard to ASCII letter case) or "完了", compared
// trimmed. Every reader of stored notes decides "finished" through this.
bool is_done_status(std::string_view status);

struct KeyNumber {
  std::optional<std::string> metric;  // also read from "unit"
  std::string value;                  // required
  std::string context;                // required
  bool operator==(const KeyNumber&) const = default;
};

// A person, company, project, product or technology the notes name (not the
// entity-index record of quil::knowledge).
struct Entity {
  std::string name;  // required
  std::string type;
  std::optional<std::string> role;
  bool operator==(const Entity&) const = default;
};

struct PreviousActionStatus {
  std::string task;  // required
  std::optional<std::string> original_owner;
  std::string status;  // required
  std::optional<std::string> notes;
  bool operator==(const PreviousActionStatus&) const = default;
};

struct Sentiment {
  std::string overall;  // required
  std::optional<std::string> notes;
  bool operator==(const Sentiment&) const = default;
};

struct Discussion {
  std::string topic;  // required
  std::optional<std::string> background;
  std::vector<std::string> key_points;
  std::optional<std::string> rationale;
  std::optional<std::string> implications;
  bool operator==(const Discussion&) const = default;
};

struct QualityNote {
  std::string issue;  // required
  std::optional<std::string> affected_section;
  std::string confidence = "medium";
  bool operator==(const QualityNote&) const = default;
};

struct CustomSection {
  std::string title;  // required
  std::string format = "generic";
  nlohmann::json data;  // any value; objects keep their keys in byte order
  bool operator==(const CustomSection&) const = default;
};

struct MeetingNotes {
  std::string title;
  std::vector<std::string> tags;
  std::string summary;  // required
  std::vector<Decision> decisions;
  std::vector<ActionItem> action_items;
  std::vector<KeyNumber> key_numbers;
  std::vector<std::string> suggestions;
  std::vector<Entity> entities;
  std::vector<std::string> open_questions;
  std::vector<std::string> risks;
  std::vector<std::string> open_topics;
  std::vector<PreviousActionStatus> previous_action_status;
  std::optional<Sentiment> sentiment;
  std::optional<std::string> meeting_type;
  std::vector<Discussion> discussions;
  std::vector<std::string> exec_highlights;
  std::vector<QualityNote> quality_notes;
  std::vector<CustomSection> custom_sections;
  bool operator==(const MeetingNotes&) const = default;
};

// Reading: the text must be exactly one JSON value, white space around it
// allowed. Any failure rejects the whole text.
util::JsonRead<MeetingNotes> read_meeting_notes(std::string_view text);
util::JsonRead<std::vector<Decision>> read_decisions(std::string_view text);
util::JsonRead<std::vector<ActionItem>> read_action_items(std::string_view text);
util::JsonRead<std::vector<SubTask>> read_subtasks(std::string_view text);

// Writing: each record as an object with its keys in field order. Cannot fail.
OrderedJson to_json(const Decision& decision);
OrderedJson to_json(const SubTask& subtask);
OrderedJson to_json(const ActionItem& item);
OrderedJson to_json(const KeyNumber& number);
OrderedJson to_json(const Entity& entity);
OrderedJson to_json(const PreviousActionStatus& status);
OrderedJson to_json(const Sentiment& sentiment);
OrderedJson to_json(const Discussion& discussion);
OrderedJson to_json(const QualityNote& note);
OrderedJson to_json(const CustomSection& section);
OrderedJson to_json(const MeetingNotes& notes);

// A list as a JSON array of its elements' objects (or of its texts).
template <class T>
OrderedJson to_json(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const T& element : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(element);
    } else {
      out.push_back(to_json(element));
    }
  }
  return out;
}

// The compact JSON text of a record or list.
template <class T>
std::string to_json_text(const T& value) {
  return compact_json(to_json(value));
}

// A list as a generic JSON value, as device-sync payloads carry it: the same
// keys and values, but every object's keys in ascending byte order.
template <class T>
nlohmann::json to_json_value(const std::vector<T>& list) {
  return nlohmann::json(to_json(list));
}

}  // namespace quil::meetings
