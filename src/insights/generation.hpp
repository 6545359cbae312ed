// Insight generation: after a meeting's notes are stored, every enabled
// insight rule that matches the meeting is answered by a language model and
// each rule that produced anything gets one row of insight_results.
//
// A free-text rule (no field schema) yields at most 5 short texts from the
// notes summary; a structured rule yields at most 10 records of its schema's
// fields, each with the ids of the transcript segments that back it. The
// meeting's text reaches the models only inside nonce fences, so text said
// in a meeting cannot pose as the rule's instruction.
//
// A run opens its own connections (never the shared one), holds none while
// a model answers, and keeps nothing between calls; runs for different
// meetings may overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "insights/rules.hpp"
#include "llm/provider.hpp"
#include "meetings/segments.hpp"
#include "util/json.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::insights {

inline constexpr size_t kMaxItems = 5;
inline constexpr size_t kMaxRecords = 10;
inline constexpr size_t kMaxFieldChars = 300;
inline constexpr size_t kSegmentContextBytes = 12000;

// One structured record: field key to value (keys in ascending byte
// order), and the segments that back it.
struct InsightRecord {
  std::map<std::string, std::string> fields;
  std::vector<int64_t> source_segment_ids;

  bool operator==(const InsightRecord&) const = default;
};

// {"fields":{...},"source_segment_ids":[...]}.
OrderedJson to_json(const InsightRecord& record);

// Reads a stored records_json: an array of records whose "fields" values
// are all strings; "source_segment_ids" may be missing. Any bad part, or a
// member given twice, fails the whole text.
std::expected<std::vector<InsightRecord>, std::string> read_records(std::string_view text);

// A JSON request of the Anthropic client: system text, user text.
using JsonCompletion =
    std::function<std::expected<nlohmann::json, CommandError>(std::string_view system, std::string_view user)>;

// The models one run may ask.
struct InsightModels {
  // Free-text rules ask these in order until one answers.
  std::vector<std::shared_ptr<const llm::LlmProvider>> providers;
  // Structured rules ask the JSON call first, then Gemini's text call.
  JsonCompletion sonnet_json;                       // empty: no Anthropic client
  std::shared_ptr<const llm::LlmProvider> gemini;  // null: no Gemini client
};

// The Anthropic client (secret store or environment) and the Gemini client
// (environment) as far as each can be built, looked up afresh per run.
InsightModels insight_models_from_keychain_or_env(const security::KeyManager& keys);

// What a run needs from its surroundings.
struct InsightRun {
  // A connection of its own to the store, able to read protected columns.
  std::function<std::expected<db::Connection, std::string>()> open_store;
  std::function<InsightModels()> models;
  // The fence nonce of each prompt.
  std::function<std::string()> nonce;
};

// Runs the meeting's matching rules and stores their results. Answers the
// number of rows inserted. Errors: "insight: open DB failed: ", "insight:
// read meeting failed: ", "insight: prepare rules failed: ", "insight: query
// rules failed: ", "insight: reopen DB failed: ", "insight: insert failed: ",
// each followed by the underlying text, all of kind Storage. A model failure
// never ends the run.
// The rows of one run are stored in one transaction; none while the
// application quits (meetings::follow_ups_stopping), whose cancelled
// requests leave the answers incomplete.
std::expected<size_t, CommandError> generate_insights_for_meeting(const InsightRun& run, std::string_view meeting_id);

// ---- the prompts and the readings of the answers ----

// "会議: {title} ({type})\n\n議事録の要約:\n{summary}".
std::string meeting_header(std::string_view title, std::string_view meeting_type, std::string_view summary);

// The transcript as the model sees it, "[id] speaker: text\n" per segment
// ("不明" without a speaker) up to 12,000 bytes (the first segment always),
// and the ids it lists.
struct SegmentContext {
  std::string text;
  std::set<int64_t> ids;
};
SegmentContext build_segment_context(const std::vector<meetings::FrontendSegment>& segments);

std::string free_text_system_prompt(std::string_view rule_prompt);
// The session header, then the meeting header fenced as MEETING.
std::string free_text_user_text(std::string_view header, std::string_view nonce);
std::string structured_system_prompt(std::string_view rule_prompt, const std::vector<InsightFieldDef>& fields);
// As free_text_user_text, then "発言一覧:" and the context fenced as
// TRANSCRIPT.
std::string structured_user_text(std::string_view header, std::string_view context, std::string_view nonce);

// At most 5 texts from a free-text answer: a JSON array of strings (code
// fence removed), or else its lines without list marks and quotes.
std::vector<std::string> parse_items(std::string_view answer);

// At most 10 records from a structured answer ({"records":[...]}): fields
// limited to the schema's keys, non-empty, at most 300 characters; segment
// ids limited to the listed ones.
std::vector<InsightRecord> sanitize_records(const nlohmann::json& answer, const std::set<int64_t>& listed_ids,
                                            const std::set<std::string>& schema_keys);

}  // namespace quil::insights
