#include "insights/suggestions.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/protected_text.hpp"
#include "meetings/feature_rows.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/json.hpp"

namespace quil::insights {
namespace {

// Open items of a stored action-item array: every element but an object
// whose "done" is the boolean true. Not an array: none.
size_t open_item_count(const std::string& text) {
  auto items = util::parse_json_or_discarded(text);
  if (!items.is_array()) return 0;
  size_t open = 0;
  for (const auto& item : items) {
    bool done = item.is_object() && item.contains("done") && item["done"].is_boolean() && item["done"].get<bool>();
    if (!done) ++open;
  }
  return open;
}

}  // namespace

std::string_view stored_name(SuggestionType type) {
  switch (type) {
    case SuggestionType::PreMeeting: return "pre_meeting";
    case SuggestionType::PostMeeting: return "post_meeting";
    case SuggestionType::CrossMeeting: return "cross_meeting";
  }
  return "pre_meeting";
}

std::string_view json_name(SuggestionType type) {
  switch (type) {
    case SuggestionType::PreMeeting: return "PreMeeting";
    case SuggestionType::PostMeeting: return "PostMeeting";
    case SuggestionType::CrossMeeting: return "CrossMeeting";
  }
  return "PreMeeting";
}

std::expected<SuggestionType, std::string> parse_suggestion_type(std::string_view text) {
  for (auto type : {SuggestionType::PreMeeting, SuggestionType::PostMeeting, SuggestionType::CrossMeeting}) {
    if (stored_name(type) == text) return type;
  }
  return std::unexpected(fmt::format("Unknown suggestion type: {}", text));
}

OrderedJson to_json(const Suggestion& s) {
  OrderedJson out = QUIL_JSON_FIELDS(s, id);
  out["suggestion_type"] = json_name(s.type);
  QUIL_JSON_ADD_FIELDS(out, s, content, meeting_id, confidence, created_at, dismissed);
  return out;
}

std::expected<db::Connection, std::string> SuggestionEngine::open_conn() const {
  auto conn = db::init_db(data_dir_);
  if (!conn) return std::unexpected("Failed to open database: " + conn.error().message());
  return std::move(*conn);
}

std::expected<std::vector<Suggestion>, std::string> SuggestionEngine::pre_meeting_suggestions(
    std::string_view title) const {
  auto conn = open_conn();
  if (!conn) return std::unexpected(conn.error());
  size_t total = 0;
  std::optional<std::pair<std::string, std::string>> newest;
  meetings::NotesSelection selection{.columns = {db::ProtectedColumn::NotesActionItems},
                                     .title_contains = std::string(title),
                                     .limit = 10};
  auto read = meetings::each_notes_out_of_trash(*conn, selection, [&](meetings::NotesOutOfTrash&& row) {
    if (!row.values[0]) return;
    size_t open = open_item_count(*row.values[0]);
    if (open == 0) return;
    total += open;
    if (!newest) newest = {std::move(row.meeting_id), row.title.value_or("")};
  });
  if (!read) {
    using Stage = meetings::NotesReadError::Stage;
    const char* what = read.error().stage == Stage::Prepare ? "Failed to prepare query: "
                       : read.error().stage == Stage::Query ? "Failed to query notes: "
                                                            : "Failed to read row: ";
    return std::unexpected(what + read.error().error.message());
  }
  if (total == 0) return std::vector<Suggestion>{};
  Suggestion s{util::new_uuid_v4(), SuggestionType::PreMeeting,
               fmt::format("前回の{}から{}件の未完了アクションアイテムがあります", newest->second, total), newest->first,
               0.9, util::now_rfc3339(), false};
  auto saved = conn->execute(
      "INSERT OR REPLACE INTO suggestions (id, suggestion_type, content, meeting_id, confidence, dismissed, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      s.id, stored_name(s.type), s.content, s.meeting_id, s.confidence, s.dismissed ? 1 : 0, s.created_at);
  if (!saved) return std::unexpected("Failed to save suggestion: " + saved.error().message());
  return std::vector<Suggestion>{s};
}

std::expected<std::vector<Suggestion>, std::string> SuggestionEngine::get_active_suggestions() const {
  auto conn = open_conn();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(
      "SELECT id, suggestion_type, content, meeting_id, confidence, dismissed, created_at FROM suggestions "
      "WHERE dismissed = 0 ORDER BY created_at DESC");
  if (!stmt) return std::unexpected("Failed to prepare query: " + stmt.error().message());
  std::vector<Suggestion> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected("Failed to query suggestions: " + more.error().message());
    if (!*more) break;
    std::string id, type_text, content, created_at;
    std::optional<std::string> meeting_id;
    double confidence = 0;
    bool dismissed = false;
    auto read = db::read_row(*stmt, id, type_text, content, meeting_id, confidence, dismissed, created_at);
    if (!read) return std::unexpected("Failed to read row: " + read.error().message());
    auto type = parse_suggestion_type(type_text);
    if (!type) return std::unexpected(type.error());
    out.push_back({std::move(id), *type, std::move(content), std::move(meeting_id), confidence, std::move(created_at),
                   dismissed});
  }
  return out;
}

std::expected<void, CommandError> SuggestionEngine::dismiss_suggestion(std::string_view id) const {
  auto conn = open_conn();
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute("UPDATE suggestions SET dismissed = 1 WHERE id = ?1", id);
  if (!changed) return std::unexpected(command_error(changed.error()).prefixed("Failed to dismiss suggestion: "));
  if (*changed == 0) return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("No suggestion found with id {}", id)});
  return {};
}

}  // namespace quil::insights
