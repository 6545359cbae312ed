#include "automation/conditions.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "meetings/automation_reads.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/meeting_tags.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::automation {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ConditionNode";
constexpr std::string_view kTooDeep = "condition tree nested deeper than 64";

enum class TreeFault { NoVariant, TooDeep };
template <class T>
using TreeRead = std::expected<T, TreeFault>;

TreeRead<ConditionNode> read_condition_node(const nlohmann::json& value, size_t depth);

// A group's own shape, before its children are read: op (a string) and
// conditions (an array), by name or by place, nothing else.
TreeRead<ConditionGroup> read_condition_group(const nlohmann::json& value, size_t depth) {
  const nlohmann::json* op = nullptr;
  const nlohmann::json* children = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "op") {
        op = &it.value();
      } else if (it.key() == "conditions") {
        children = &it.value();
      } else {
        return std::unexpected(TreeFault::NoVariant);
      }
    }
  } else if (value.is_array() && value.size() <= 2) {
    if (!value.empty()) op = &value[0];
    if (value.size() == 2) children = &value[1];
  } else {
    return std::unexpected(TreeFault::NoVariant);
  }
  if ((op != nullptr && !op->is_string()) || (children != nullptr && !children->is_array())) {
    return std::unexpected(TreeFault::NoVariant);
  }
  if (depth > kMaxConditionDepth) return std::unexpected(TreeFault::TooDeep);
  ConditionGroup group;
  if (op != nullptr) group.op = op->get<std::string>();
  if (children != nullptr) {
    for (const nlohmann::json& child : *children) {
      auto node = read_condition_node(child, depth + 1);
      if (!node) return std::unexpected(node.error());
      group.conditions.push_back(std::move(*node));
    }
  }
  return group;
}

TreeRead<ConditionLeaf> read_condition_leaf(const nlohmann::json& value) {
  const nlohmann::json* field = nullptr;
  const nlohmann::json* text = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "field") {
        field = &it.value();
      } else if (it.key() == "value") {
        text = &it.value();
      } else {
        return std::unexpected(TreeFault::NoVariant);
      }
    }
  } else if (value.is_array() && !value.empty() && value.size() <= 2) {
    field = &value[0];
    if (value.size() == 2) text = &value[1];
  } else {
    return std::unexpected(TreeFault::NoVariant);
  }
  if (field == nullptr || !field->is_string() || (text != nullptr && !text->is_string())) {
    return std::unexpected(TreeFault::NoVariant);
  }
  return ConditionLeaf{field->get<std::string>(), text != nullptr ? text->get<std::string>() : std::string()};
}

TreeRead<ConditionNode> read_condition_node(const nlohmann::json& value, size_t depth) {
  auto group = read_condition_group(value, depth);
  if (group) return ConditionNode{std::move(*group)};
  if (group.error() == TreeFault::TooDeep) return std::unexpected(TreeFault::TooDeep);
  auto leaf = read_condition_leaf(value);
  if (leaf) return ConditionNode{std::move(*leaf)};
  return std::unexpected(TreeFault::NoVariant);
}

std::optional<std::string_view> domain_of_address(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return address.substr(at + 1);
}

}  // namespace

std::expected<ConditionGroup, std::string> ConditionGroup::parse(std::string_view conditions_json) {
  if (util::trim_white_space(conditions_json).empty()) return ConditionGroup{};
  // Each group is an object holding an array: two levels of text a group,
  // and the leaf's object at the bottom.
  const size_t most_levels = 2 * kMaxConditionDepth + 2;
  // Text nested past what any group tree may be is a tree too deep as well.
  if (util::json_text_too_deep_at(conditions_json, most_levels)) return std::unexpected(std::string(kTooDeep));
  auto value = util::parse_json_unique_keys(conditions_json, most_levels);
  if (!value) return std::unexpected(std::move(value.error()));
  auto group = read_condition_group(*value, 1);
  if (!group) return std::unexpected(std::string(group.error() == TreeFault::TooDeep ? kTooDeep : kNoVariant));
  return std::move(*group);
}

bool ConditionGroup::evaluate(const MatchContext& context) const {
  if (conditions.empty()) return true;
  const bool any = op == "or";
  for (const ConditionNode& child : conditions) {
    bool holds = std::visit(
        [&](const auto& node) {
          if constexpr (std::is_same_v<std::decay_t<decltype(node)>, ConditionGroup>) {
            return node.evaluate(context);
          } else {
            return evaluate_leaf(node, context);
          }
        },
        child.node);
    if (any && holds) return true;
    if (!any && !holds) return false;
  }
  return !any;
}

bool evaluate_leaf(const ConditionLeaf& leaf, const MatchContext& context) {
  const std::string_view value = util::trim_white_space(leaf.value);
  if (leaf.field == "tag") return !value.empty() && context.tags.contains(std::string(value));
  if (leaf.field == "meeting_type") return !value.empty() && context.meeting_type.find(value) != std::string::npos;
  if (leaf.field == "title_contains") return !value.empty() && context.title.find(value) != std::string::npos;
  if (leaf.field == "external_meeting") {
    if (!context.self_domain) return false;
    for (const std::string& address : context.attendee_emails) {
      auto domain = domain_of_address(address);
      if (domain && *domain != *context.self_domain) return true;
    }
    return false;
  }
  if (leaf.field == "participant_email") {
    const std::string wanted = util::unicode_lower(value);
    if (wanted.empty()) return false;
    return std::ranges::find(context.attendee_emails, wanted) != context.attendee_emails.end();
  }
  if (leaf.field == "participant_domain") {
    std::string_view bare = value;
    while (!bare.empty() && bare.front() == '@') bare.remove_prefix(1);
    const std::string wanted = util::unicode_lower(bare);
    if (wanted.empty()) return false;
    for (const std::string& address : context.attendee_emails) {
      auto domain = domain_of_address(address);
      if (domain && *domain == wanted) return true;
    }
    return false;
  }
  return false;
}

std::vector<std::string> parse_attendee_emails(std::string_view stored) {
  std::vector<std::string> out;
  for (const std::string_view piece : util::split_commas(stored)) out.push_back(util::unicode_lower(piece));
  return out;
}

std::optional<std::string> derive_self_domain(db::Connection& conn) {
  auto email = meetings::first_user_email(conn);
  if (!email || !*email) return std::nullopt;
  auto domain = domain_of_address(util::trim_white_space(**email));
  if (!domain || domain->empty()) return std::nullopt;
  return util::unicode_lower(*domain);
}

MatchContext build_match_context(db::Connection& conn, std::string_view meeting_id, std::string title,
                                 std::string meeting_type) {
  MatchContext context{.title = std::move(title), .meeting_type = std::move(meeting_type)};
  if (auto tags = meetings::tag_names_of_meeting(conn, meeting_id)) {
    for (std::string& tag : *tags) context.tags.insert(std::move(tag));
  }
  context.attendee_emails = parse_attendee_emails(meetings::attendee_emails_text(conn, meeting_id));
  context.self_domain = derive_self_domain(conn);
  return context;
}

std::optional<std::string> condition_tree_error(std::string_view conditions_json) {
  auto tree = ConditionGroup::parse(conditions_json);
  if (tree) return std::nullopt;
  return std::move(tree.error());
}

bool rule_matches(std::string_view meeting_type_filter, std::string_view conditions_json, const MatchContext& context,
                  std::string_view rule_label) {
  const std::string_view filter = util::trim_white_space(meeting_type_filter);
  if (!filter.empty() && !context.tags.contains(std::string(filter)) &&
      context.meeting_type.find(filter) == std::string::npos && context.title.find(filter) == std::string::npos) {
    return false;
  }
  auto tree = ConditionGroup::parse(conditions_json);
  if (!tree) {
    util::logger("quil::automation::conditions")
        ->warn("[automation] rule '{}' has an unreadable condition tree ({}); it matches no meeting", rule_label,
               tree.error());
    return false;
  }
  return tree->evaluate(context);
}

}  // namespace quil::automation
