// Recurring workflow patterns: which cards the user keeps approving for a
// meeting that recurs. A pattern is the meeting title reduced to its
// distinctive words, the participants and the card kinds, stored under the
// SHA-256 of those three. Each approval counts one up; from the third the
// pattern is marked for automatic approval. A rejection counts one back
// (never below 0) and clears the mark. The table recurring_workflow_patterns
// is this module's alone.
//
// Every operation holds the store's lock from its first statement to its
// last. Errors: "DB lock poisoned: <lock>", "Schema error: <db>", and per
// command "DB query failed: <db>", "Failed to record approval: <db>",
// "Failed to record rejection: <db>", "Failed to update pattern: <db>",
// "Failed to delete pattern: <db>", "Failed to list patterns: <db>".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::workflow {

inline constexpr int64_t kAutoApproveAfter = 3;

// Creates the table and its index when missing.
db::Result<void> create_recurring_table(db::Connection& conn);

// The title lower-cased, without "定例", "mtg" and "会議" (anywhere, in
// that order), split at white space, without words made only of digits,
// "/" and "-", joined with one space. May be empty.
std::string normalise_title(std::string_view title);
// The label shown for a pattern: the normalised title, else the title as given.
std::string derive_title_label(std::string_view title);
// 64 lower-case hexadecimal digits: SHA-256 of the normalised title, NUL,
// the participants sorted byte-wise and joined with ",", NUL, the card
// kinds sorted and joined likewise. Names are used exactly as given.
std::string compute_pattern_hash(std::string_view title, const std::vector<std::string>& participants,
                                 const std::vector<std::string>& card_kinds);

struct RecurringWorkflowPattern {
  std::string pattern_hash;
  std::string title_label;
  int64_t approval_count = 0;
  bool auto_approve_enabled = false;
  std::string created_at;
  std::string updated_at;
};
OrderedJson to_json(const RecurringWorkflowPattern& pattern);

// What the card dialog records: the meeting's title and participants and
// the kinds of the cards concerned. Read from {"meeting_title",
// "participants", "card_kinds"} or an array of those three in order.
struct ApprovalPayload {
  std::string meeting_title;
  std::vector<std::string> participants;
  std::vector<std::string> card_kinds;
};
std::expected<ApprovalPayload, std::string> read_approval_payload(const nlohmann::json& value);

// recurring_check_pattern: {"known", "approval_count", "auto_approve"}.
CommandResult recurring_check_pattern(db::DbState& state, const ApprovalPayload& pattern);
// recurring_record_approval: the pattern's row after the count.
CommandResult recurring_record_approval(db::DbState& state, const ApprovalPayload& payload);
// recurring_record_rejection: null; a pattern never approved stays unknown.
CommandResult recurring_record_rejection(db::DbState& state, const ApprovalPayload& pattern);
// recurring_set_auto_approve, recurring_delete_pattern: null, also for an
// unknown hash.
CommandResult recurring_set_auto_approve(db::DbState& state, std::string_view pattern_hash, bool enabled);
CommandResult recurring_delete_pattern(db::DbState& state, std::string_view pattern_hash);
// recurring_list_active: every pattern, the last changed first.
CommandResult recurring_list_active(db::DbState& state);

}  // namespace quil::workflow
