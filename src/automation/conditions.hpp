// Which meetings a rule applies to: its one-line meeting filter, combined by
// AND with a tree of AND/OR groups over leaf tests on the meeting's tags,
// type, title and participants.
//
// A tree is JSON text whose root is a group. A node is read first as a
// group ({"op", "conditions"} or [op, conditions]), else as a leaf
// ({"field", "value"} or [field, value]); either refuses any other key, a
// key given twice and a value of another type. Only the exact op "or" means
// OR; any other op, "OR" included, means AND. Blank text is the empty group,
// which holds for every meeting. A tree that is present but unreadable, or
// that nests groups deeper than kMaxConditionDepth, holds for no meeting:
// a rule the user wrote is never widened to every meeting by a typo.
//
// Pure functions over a context read once per meeting; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::automation {

struct MatchContext;

inline constexpr size_t kMaxConditionDepth = 64;  // the root group is depth 1

struct ConditionLeaf {
  std::string field;
  std::string value;
};

struct ConditionNode;

struct ConditionGroup {
  std::string op = "and";
  std::vector<ConditionNode> conditions;

  // The tree of conditions_json: the empty group for blank text; an error
  // for text that does not read as a group ("data did not match any variant
  // of untagged enum ConditionNode", the JSON reader's text, or "condition
  // tree nested deeper than 64").
  static std::expected<ConditionGroup, std::string> parse(std::string_view conditions_json);
  bool evaluate(const MatchContext& context) const;
};

struct ConditionNode {
  std::variant<ConditionGroup, ConditionLeaf> node;
};

// The facts about one meeting that conditions test.
struct MatchContext {
  std::string title;
  std::string meeting_type;
  std::unordered_set<std::string> tags;
  std::vector<std::string> attendee_emails;  // trimmed, lower-cased, stored order
  std::optional<std::string> self_domain;    // lower-cased
};

// "tag", "meeting_type", "title_contains", "external_meeting",
// "participant_email", "participant_domain" (exact names); any other field
// is false.
bool evaluate_leaf(const ConditionLeaf& leaf, const MatchContext& context);

// Tags, attendees and the user's domain from the store; title and type as
// given. Reads that fail give empty values; never fails.
MatchContext build_match_context(db::Connection& conn, std::string_view meeting_id, std::string title,
                                 std::string meeting_type);

// The domain after the last "@" of the first user's address, lower-cased.
std::optional<std::string> derive_self_domain(db::Connection& conn);

// Split at ",", trimmed, lower-cased, empty pieces dropped.
std::vector<std::string> parse_attendee_emails(std::string_view stored);

// Nothing when the text is blank or reads as a tree; otherwise why the
// tree is refused. Rules are checked with it when they are saved.
std::optional<std::string> condition_tree_error(std::string_view conditions_json);

// The filter (trimmed; when not blank it must equal a tag or occur in the
// type or the title), then the tree. An unreadable or too deep tree matches
// nothing and logs one warning naming rule_label (the rule, never the
// meeting).
bool rule_matches(std::string_view meeting_type_filter, std::string_view conditions_json, const MatchContext& context,
                  std::string_view rule_label = {});

}  // namespace quil::automation
