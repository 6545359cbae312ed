// Pre-meeting suggestions: before a meeting, a reminder of the open action
// items left over from earlier meetings whose title contains the coming
// meeting's title. Suggestions are kept in their own table, listed until
// dismissed and never deleted. No language model is involved.
//
// The engine opens a connection of its own for each operation (never the
// shared one); the application keeps one engine behind a mutex
// (SuggestionEngineState), which serialises the commands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace quil::insights {

enum class SuggestionType { PreMeeting, PostMeeting, CrossMeeting };

// "pre_meeting", "post_meeting", "cross_meeting".
std::string_view stored_name(SuggestionType type);
// "PreMeeting", "PostMeeting", "CrossMeeting".
std::string_view json_name(SuggestionType type);
// Exact stored names only; else "Unknown suggestion type: <text>".
std::expected<SuggestionType, std::string> parse_suggestion_type(std::string_view text);

struct Suggestion {
  std::string id;
  SuggestionType type = SuggestionType::PreMeeting;
  std::string content;
  std::optional<std::string> meeting_id;
  double confidence = 0.9;
  std::string created_at;
  bool dismissed = false;
};

// {"id","suggestion_type","content","meeting_id","confidence","created_at","dismissed"}.
OrderedJson to_json(const Suggestion& suggestion);

class SuggestionEngine {
 public:
  // data_dir holds quil.db.
  explicit SuggestionEngine(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // "Failed to open database: ...".
  std::expected<db::Connection, std::string> open_conn() const;
  // At most one new suggestion, saved: "前回の{title}から{n}件の未完了アクションアイテムがあります",
  // n summed over the 10 newest matching meetings, title and id of the
  // newest with open items. The title is matched with LIKE '%title%'.
  std::expected<std::vector<Suggestion>, std::string> pre_meeting_suggestions(std::string_view title) const;
  std::expected<std::vector<Suggestion>, std::string> get_active_suggestions() const;
  // "No suggestion found with id <id>" (NotFound), "Failed to dismiss
  // suggestion: ..." (the store's kind).
  std::expected<void, CommandError> dismiss_suggestion(std::string_view id) const;

 private:
  std::filesystem::path data_dir_;
};

using SuggestionEngineState = util::Guarded<SuggestionEngine>;

}  // namespace quil::insights
