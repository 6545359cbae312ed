#include "mcp/tools.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "mcp/action_item_tools.hpp"
#include "mcp/calendar_tool.hpp"
#include "mcp/entity_tools.hpp"
#include "mcp/meeting_tools.hpp"
#include "mcp/reader_copies.hpp"
#include "util/json_fields.hpp"
#include "util/json_writer.hpp"

namespace quil::mcp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotFound = "会議が見つからないか、まだ議事録がありません";
constexpr std::string_view kMeetingIdRequired = "meeting_id is required";
constexpr std::string_view kStatusDescription = R"("done" | "open")";

// ---- the catalogue ----

Json property(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  Json p = {{"type", type}};
  if (description) p["description"] = *description;
  return p;
}

Json tool(std::string_view name, std::string_view description, Json properties,
          std::optional<std::string_view> required = std::nullopt) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required) schema["required"] = Json::array({*required});
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// ---- arguments ----

std::optional<std::string> string_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t int_arg(const Json& args, const char* name, int64_t fallback) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fallback;
  }
  return it->get<int64_t>();
}

// ---- answers written straight to text ----

// Writes indented JSON text as the tools' answers show it (one element or
// member per line, two blanks per level, an empty array or object as [] or
// {}): the same bytes pretty_json gives for the same value. The caller writes each object's
// keys in ascending byte order. The long answers (action items, people and
// companies) are written with it directly, without a JSON value in between.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void open(char bracket) {
    out_ += bracket;
    filled_.push_back(false);
  }
  void close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (filled) {
      out_ += '\n';
      out_.append(2 * filled_.size(), ' ');
    }
    out_ += bracket;
  }
  // Starts the next element of the array being written.
  void item() {
    out_ += filled_.back() ? ",\n" : "\n";
    filled_.back() = true;
    out_.append(2 * filled_.size(), ' ');
  }
  // Starts the member of that name of the object being written.
  PrettyWriter& key(std::string_view name) {
    item();
    util::append_json_string(out_, name);
    out_ += ": ";
    return *this;
  }

  void text(std::string_view value) { util::append_json_string(out_, value); }
  void text(const std::string& value) { util::append_json_string(out_, value); }
  void text(const std::optional<std::string>& value) { value ? text(*value) : null(); }
  void integer(int64_t value) { out_ += std::to_string(value); }
  void integer(const std::optional<int64_t>& value) { value ? integer(*value) : null(); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  // An array of the values, each written by write_one.
  template <class T, class WriteOne>
  void list(const std::vector<T>& values, WriteOne write_one) {
    open('[');
    for (const T& value : values) {
      item();
      write_one(value);
    }
    close(']');
  }
  void texts(const std::vector<std::string>& values) {
    list(values, [this](const std::string& value) { text(value); });
  }

 private:
  std::string& out_;
  std::vector<bool> filled_;  // per open level: whether it has an element yet
};

void write_of(PrettyWriter& w, const McpMeetingSummary& meeting) {
  w.open('{');
  w.key("date").text(meeting.date);
  w.key("duration_sec").integer(meeting.duration_sec);
  w.key("id").text(meeting.id);
  w.key("participants").text(meeting.participants);
  w.key("status").text(meeting.status);
  w.key("title").text(meeting.title);
  w.close('}');
}

void write_of(PrettyWriter& w, const McpEntityHit& hit) {
  w.open('{');
  w.key("aliases").texts(hit.aliases);
  if (hit.domains) w.key("domains").texts(*hit.domains);
  w.key("id").text(hit.id);
  w.key("meeting_count").integer(hit.meeting_count);
  w.key("mention_count").integer(hit.mention_count);
  w.key("name").text(hit.name);
  w.key("recent_meetings").list(hit.recent_meetings, [&w](const McpMeetingSummary& meeting) { write_of(w, meeting); });
  w.key("role").text(hit.role);
  w.close('}');
}

void write_of(PrettyWriter& w, const action_items::ActionItemView& item) {
  w.open('{');
  w.key("assignee").text(item.assignee);
  w.key("deadline").text(item.deadline);
  w.key("description").text(item.description);
  w.key("done").boolean(item.done);
  w.key("id").text(item.id);
  w.key("meeting_date").text(item.meeting_date);
  w.key("meeting_id").text(item.meeting_id);
  w.key("meeting_title").text(item.meeting_title);
  w.key("overdue").boolean(item.overdue);
  w.key("priority").text(item.priority);
  w.key("project").text(item.project);
  w.key("scheduled_at").text(item.scheduled_at);
  w.key("subtasks").list(item.subtasks, [&w](const meetings::SubTask& subtask) {
    w.open('{');
    w.key("done").boolean(subtask.done);
    w.key("title").text(subtask.title);
    w.close('}');
  });
  w.key("task").text(item.task);
  w.close('}');
}

void write_of(PrettyWriter& w, const ActionItemPage& page) {
  w.open('{');
  w.key("items").list(page.items, [&w](const action_items::ActionItemView& item) { write_of(w, item); });
  w.key("limit").integer(page.limit);
  w.key("next_offset").integer(page.next_offset);
  w.key("offset").integer(page.offset);
  w.close('}');
}

// ---- records as JSON (keys sorted by the object type) ----

Json json_of(const McpSearchHit& hit) {
  return QUIL_JSON_FIELDS_AS(Json, hit, meeting_id, title, date, snippet, source);
}

Json json_of(const McpTranscriptPage& page) {
  Json segments = Json::array();
  for (const meetings::FrontendSegment& segment : page.segments) segments.push_back(Json(meetings::to_json(segment)));
  Json out = QUIL_JSON_FIELDS_AS(Json, page, meeting_id, offset, limit, total);
  out["segments"] = std::move(segments);
  return out;
}

Json json_of(const CalendarAttendee& a) {
  return QUIL_JSON_FIELDS_AS(Json, a, email, display_name, role, response_status, job_title, organization, photo_url);
}

Json json_of(const McpCalendarEvent& event) {
  Json attendees = Json::array();
  for (const CalendarAttendee& a : event.attendees) attendees.push_back(json_of(a));
  Json out = QUIL_JSON_FIELDS_AS(Json, event, event_id, title, description, start_at, end_at, conference_url);
  out["attendees"] = std::move(attendees);  // the keys of a Json are written in ascending order
  return out;
}

template <class T>
Json json_of(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(json_of(item));
  return out;
}

// A list of records that PrettyWriter writes.
template <class T>
concept Written = requires(PrettyWriter& w, const T& record) { write_of(w, record); };

template <Written T>
std::string text_of(const std::vector<T>& list) {
  std::string out;
  PrettyWriter w(out);
  w.list(list, [&w](const T& record) { write_of(w, record); });
  return out;
}

std::string text_of(const ActionItemPage& page) {
  std::string out;
  PrettyWriter w(out);
  write_of(w, page);
  return out;
}

template <class T>
std::string text_of(const T& value) {
  return pretty_json(json_of(value));
}

// What a tool answers: its value as indented JSON text, or the text of an
// error result.
using Outcome = std::expected<std::string, std::string>;

template <class T>
Outcome wrap(ToolResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return text_of(*result);
}

Json text_content(std::string text) {
  return {{"content", Json::array({{{"text", std::move(text)}, {"type", "text"}}})}};
}

using ToolFn = std::function<Outcome(db::Connection&, const Json&)>;

Outcome call_get_meeting_notes(db::Connection& conn, const Json& args) {
  auto id = string_arg(args, "meeting_id");
  if (!id) return std::unexpected(std::string(kMeetingIdRequired));
  auto notes = mcp::get_meeting_notes(conn, *id);
  if (!notes) return std::unexpected(std::move(notes.error()));
  if (!*notes) return std::unexpected(std::string(kNotFound));
  return pretty_json(Json(meetings::to_json(**notes)));
}

Outcome call_get_transcript(db::Connection& conn, const Json& args) {
  auto id = string_arg(args, "meeting_id");
  if (!id) return std::unexpected(std::string(kMeetingIdRequired));
  return wrap(mcp::get_transcript(conn, *id, int_arg(args, "offset", 0), int_arg(args, "limit", 50)));
}

Outcome call_entities(db::Connection& conn, const Json& args, knowledge::EntityType type, bool domains) {
  return wrap(find_entities_by_type(conn, type, string_arg(args, "query").value_or(""), int_arg(args, "limit", 20),
                                    domains));
}

// The dispatch table, in catalogue order.
const std::vector<std::pair<std::string_view, ToolFn>>& dispatch_table() {
  static const std::vector<std::pair<std::string_view, ToolFn>> table = {
      {"search_meetings",
       [](db::Connection& c, const Json& a) {
         return wrap(search_meetings(c, string_arg(a, "query").value_or(""), int_arg(a, "limit", 20)));
       }},
      {"get_meeting_notes", call_get_meeting_notes},
      {"get_transcript", call_get_transcript},
      {"list_recent_meetings",
       [](db::Connection& c, const Json& a) { return wrap(list_recent_meetings(c, int_arg(a, "days", 7))); }},
      {"list_action_items",
       [](db::Connection& c, const Json& a) {
         return wrap(list_action_items(c, string_arg(a, "assignee"), string_arg(a, "status"), string_arg(a, "company"),
                                       int_arg(a, "offset", 0), int_arg(a, "limit", kItemListDefaultLimit)));
       }},
      {"search_action_items",
       [](db::Connection& c, const Json& a) {
         return wrap(search_action_items(c, string_arg(a, "query"), string_arg(a, "status"),
                                         string_arg(a, "assignee"), int_arg(a, "limit", 50)));
       }},
      {"find_profiles",
       [](db::Connection& c, const Json& a) { return call_entities(c, a, knowledge::EntityType::Person, false); }},
      {"find_companies",
       [](db::Connection& c, const Json& a) { return call_entities(c, a, knowledge::EntityType::Company, true); }},
      {"search_calendar",
       [](db::Connection& c, const Json& a) {
         return wrap(search_calendar(c, string_arg(a, "query"), int_arg(a, "days", 14), int_arg(a, "limit", 50)));
       }},
  };
  return table;
}

const ToolFn* find_tool(std::string_view name) {
  for (const auto& [tool_name, fn] : dispatch_table()) {
    if (tool_name == name) return &fn;
  }
  return nullptr;
}

// params.name when it is a string, else the empty text.
std::string tool_name_of(const Json& params) {
  if (!params.is_object()) return {};
  auto it = params.find("name");
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> unknown_tool_error(const Json& params) {
  const std::string name = tool_name_of(params);
  if (find_tool(name) != nullptr) return std::nullopt;
  return "Unknown tool: " + name;
}

// The opt-in, the tool name and its arguments, then the tool itself.
Json call_tool(db::Connection& conn, const Json& params) {
  // One snapshot for the whole call: every statement of a tool reads the
  // same state of the file, and the call opens one read transaction, not
  // one per statement. Without it each statement still reads on its own.
  auto snapshot = db::ReadSnapshot::begin(conn);
  auto enabled = read_opt_in(conn);
  if (!enabled) return error_result(kStoreErrorPrefix + enabled.error());
  if (!*enabled) return error_result(kDisabledNotice);
  const bool is_object = params.is_object();
  const std::string name = tool_name_of(params);
  const ToolFn* fn = find_tool(name);
  if (fn == nullptr) return error_result("unknown tool: " + name);
  // A search's first question takes the copy the application kept, where
  // it is current, rather than reading the whole store for it.
  (void)take_reader_copy_for(conn, name);
  Json args = Json::object();
  if (is_object) {
    if (auto it = params.find("arguments"); it != params.end() && it->is_object()) args = *it;
  }
  Outcome outcome = (*fn)(conn, args);
  return outcome ? text_content(std::move(*outcome)) : error_result(outcome.error());
}

Json tool_definitions() {
  return Json::array({
      tool("search_meetings", "会議のタイトル・議事録・文字起こしを横断検索する",
           {{"query", property("string", "検索クエリ")}, {"limit", property("integer", "最大件数 (既定 20)")}},
           "query"),
      tool("get_meeting_notes",
           "指定した会議の議事録 (summary/decisions/action_items/suggestions/open_topics) を取得する",
           {{"meeting_id", property("string")}}, "meeting_id"),
      tool("get_transcript", "話者付き文字起こしをページングして取得する (1 応答あたり既定 50 segment)",
           {{"meeting_id", property("string")},
            {"offset", property("integer", "既定 0")},
            {"limit", property("integer", "既定 50, 上限 200")}},
           "meeting_id"),
      tool("list_recent_meetings", "直近の会議一覧 (タイトル/日時/参加者) を取得する",
           {{"days", property("integer", "既定 7")}}),
      tool("list_action_items", "全会議横断のアクションアイテムを取得する",
           {{"assignee", property("string", "担当者の部分一致フィルタ")},
            {"status", property("string", kStatusDescription)},
            {"company", property("string", "会社/人物名でのフィルタ (完全一致→別名→部分一致で解決)")},
            {"offset", property("integer", "既定 0 (続きは前の応答の next_offset から)")},
            {"limit", property("integer", "最大件数 (既定 50, 上限 200)")}}),
      tool("search_action_items",
           "アクションアイテムをテキスト (タスク内容/会議名/説明) + ステータス + 担当者で横断検索する",
           {{"query", property("string", "検索クエリ (部分一致)")},
            {"status", property("string", kStatusDescription)},
            {"assignee", property("string", "担当者の部分一致フィルタ")},
            {"limit", property("integer", "最大件数 (既定 50, 上限 200)")}}),
      tool("find_profiles",
           "人物 (People) エンティティを名前/別名で検索し、言及回数・会議数・最近の会議を取得する",
           {{"query", property("string", "氏名の部分一致クエリ")},
            {"limit", property("integer", "最大件数 (既定 20, 上限 50)")}},
           "query"),
      tool("find_companies",
           "会社 (Companies) エンティティを名前/別名で検索し、言及回数・会議数・最近の会議・推定メールドメインを取得する",
           {{"query", property("string", "会社名の部分一致クエリ")},
            {"limit", property("integer", "最大件数 (既定 20, 上限 50)")}},
           "query"),
      tool("search_calendar",
           "今後の予定をタイトルで検索する (アプリ内カレンダーキャッシュ由来。アプリが最近起動していない場合は空/古いことがある)",
           {{"query", property("string", "タイトルの部分一致フィルタ (省略で全件)")},
            {"days", property("integer", "今日から何日先まで見るか (既定 14)")},
            {"limit", property("integer", "最大件数 (既定 50, 上限 100)")}}),
  });
}

Json handle_tools_call(Store& store, const Json& params) {
  auto conn = store.connection();
  if (!conn) return error_result(kStoreErrorPrefix + conn.error());
  Json result = call_tool(conn->get(), params);
  store.end_request();
  return result;
}

Json text_result(const Json& value) { return text_content(pretty_json(value)); }

Json error_result(std::string_view message) {
  return {{"content", Json::array({{{"text", message}, {"type", "text"}}})}, {"isError", true}};
}

std::string pretty_json(const Json& value) {
  return util::json_text(value, 2);
}

}  // namespace quil::mcp
