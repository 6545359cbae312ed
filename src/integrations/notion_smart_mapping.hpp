// Mapping rules from an instruction: which kind of meeting content goes to
// which section of a scanned target document (or to a registered database
// document), said in plain words. The language model proposes rules from
// the instruction; only proposals naming a source type, a section of this
// document or another registered database survive; the user confirms them
// and the confirmed list replaces the document's rules. Nothing here asks
// Notion anything.
//
// Page commands:
//   notion_parse_mapping       {targetDocId, instruction} -> [ProposedRule]  (waits on the model; stores nothing)
//   notion_list_mapping_rules  {targetDocId}              -> [MappingRule], oldest first
//   notion_save_mapping_rules  {targetDocId, rules}       -> [MappingRule] after saving
// A save runs in one transaction: a refused rule leaves the rules stored
// before the save as they were.
//
// Errors: "Failed to load sections: <db>", "Failed to load target docs:
// <db>", "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。" (kind not configured: the mapping needs Claude's key), the
// model's texts, "mapping response missing 'rules'", "Failed to clear prior
// rules: <db>", "invalid dest_kind: <v>", "invalid source_type: <v>",
// "Failed to save mapping rule: <db>", "Failed to list mapping rules:
// <db>", "DB lock poisoned: <lock>".
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "integrations/notion_structure_scan.hpp"
#include "util/json.hpp"

namespace quil::integrations {

// The seven kinds of meeting content a rule maps, compared byte for byte.
inline constexpr std::array<std::string_view, 7> kMappingSourceTypes = {"progress", "decision", "issue", "plan",
                                                                        "metric",   "summary",  "action_items"};

// One rule as the model proposes it and the page sends it back. JSON keys
// in this order: source_type, dest_kind ("section" or "database"),
// dest_id (a DocSection id or a TargetDoc id), reason.
struct ProposedRule {
  std::string source_type;
  std::string dest_kind;
  std::string dest_id;
  std::string reason;
};

OrderedJson to_json(const ProposedRule& rule);
// A rule sent by a page: source_type, dest_kind and dest_id required
// strings, reason optional (empty when left out), unknown keys ignored.
std::expected<ProposedRule, std::string> proposed_rule_from_json(const nlohmann::json& value);
std::expected<std::vector<ProposedRule>, std::string> proposed_rules_from_json(const nlohmann::json& value);

// What the model is shown of the document and the user's databases.
struct OfferedSection {
  std::string id;
  std::string title;
  std::string semantic_category;  // empty when the scan set none
};
struct OfferedDatabase {
  std::string id;
  std::string title;
};

extern const std::string_view kMappingSystemPrompt;

// {"databases":[{"id","title"}],"instruction":...,"sections":[{"id","semantic_category","title"}]},
// compact, keys in byte order, the instruction as given.
std::string build_user_message(const std::vector<OfferedSection>& sections, const std::vector<OfferedDatabase>& databases,
                               std::string_view instruction);

// The model's half of notion_parse_mapping: one request, then only the
// proposals that name a known source type and an offered destination of
// their kind, in the reply's order (duplicates kept).
std::expected<std::vector<ProposedRule>, CommandError> parse_natural_language(
    const JsonModelMaker& make_model, const std::vector<OfferedSection>& sections,
    const std::vector<OfferedDatabase>& databases, std::string_view instruction);

namespace cmd {
CommandResult notion_parse_mapping(db::DbState& state, std::string_view target_doc_id, std::string_view instruction,
                                   const JsonModelMaker& make_model);
CommandResult notion_list_mapping_rules(db::DbState& state, std::string_view target_doc_id);
CommandResult notion_save_mapping_rules(db::DbState& state, std::string_view target_doc_id,
                                        const std::vector<ProposedRule>& rules);
}  // namespace cmd

}  // namespace quil::integrations
