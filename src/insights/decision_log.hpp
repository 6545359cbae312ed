// The decision log: every decision in the notes of every meeting not in
// the trash, and every report on an earlier meeting's action item, read
// afresh at each call (nothing is stored), with counters of the reports by
// status; and the language-model check that names pairs of decisions that
// contradict each other.
//
// The readers run on a connection the caller holds; conflict detection
// releases the shared lock before it asks the model.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::insights {

struct DecisionEntry {
  std::string id;  // "<meeting id>/<position>"
  std::string meeting_id;
  std::string meeting_title;  // "Untitled" without a title
  std::optional<std::string> meeting_date;
  std::string content;
  std::optional<std::string> owner;
  std::optional<std::string> context;
  std::string aggregated_at;
};

struct ActionStatusEntry {
  std::string id;  // "<meeting id>/as/<position>"
  std::string meeting_id;
  std::string meeting_title;
  std::optional<std::string> meeting_date;
  std::string task;
  std::optional<std::string> original_owner;
  std::string status;
  std::optional<std::string> notes;
};

struct DecisionStats {
  uint64_t total_decisions = 0;
  uint64_t completed_actions = 0;
  uint64_t in_progress_actions = 0;
  uint64_t not_started_actions = 0;
  uint64_t carried_over_actions = 0;
  double completion_rate = 0.0;
};

OrderedJson to_json(const DecisionEntry& entry);
OrderedJson to_json(const ActionStatusEntry& entry);
OrderedJson to_json(const DecisionStats& stats);

// Meetings newest first (created_at), decisions in stored order; a meeting
// whose decision array does not read as a whole gives none; blank contents
// are skipped but keep their positions. Errors: "aggregate_decisions
// prepare: ", "... query: ", "... row: " with the db error.
std::expected<std::vector<DecisionEntry>, std::string> aggregate_decisions(db::Connection& conn);
// The same order; element by element (a bad element or a blank task is
// skipped). Errors as above with "aggregate_action_statuses".
std::expected<std::vector<ActionStatusEntry>, std::string> aggregate_action_statuses(db::Connection& conn);
DecisionStats compute_stats(const std::vector<DecisionEntry>& decisions,
                            const std::vector<ActionStatusEntry>& statuses);

// ---- conflicts ----

struct ConflictPair {
  std::string reason;
  size_t decision_a_index = 0;
  size_t decision_b_index = 0;
};

// One JSON answer of the Anthropic client, or its error (the ranking's
// model, action_items::JsonCompletion, is one).
using ConflictCompletion =
    std::function<std::expected<nlohmann::json, CommandError>(std::string_view system, std::string_view user)>;

extern const std::string_view kConflictSystemPrompt;

// The user text: the session header for nonce, then "0. A\n1. B" fenced as
// DECISIONS.
std::string conflict_user_text(const std::vector<std::string>& decisions, std::string_view nonce);

// Pairs the model names among decisions; never fails (a failed call or an
// unusable answer gives none, logged as a warning).
std::vector<ConflictPair> detect_conflicts(const ConflictCompletion& complete, const std::vector<std::string>& decisions,
                                           std::string_view nonce);

// decision_log_detect_conflicts: {"conflicts":[{index_a,index_b,content_a,
// content_b,reason}],"detection_skipped","skip_reason"}. connect answers
// none without an Anthropic key. Errors: "DB lock error: ...", the
// aggregation's texts.
CommandResult detect_decision_conflicts(db::DbState& state,
                                        const std::function<std::optional<ConflictCompletion>()>& connect,
                                        std::string_view nonce);

}  // namespace quil::insights
