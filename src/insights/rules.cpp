#include "insights/rules.hpp"

#include <array>

#include "automation/rule_rows.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::insights {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

template <std::string AutomationRule::*Member>
JsonRead<void> read_automation_rule_text(JsonReader& in, AutomationRule& rule) {
  return util::assign(rule.*Member, in.read_string());
}

JsonRead<void> read_automation_rule_enabled(JsonReader& in, AutomationRule& rule) {
  return util::assign(rule.enabled, in.read_bool());
}

constexpr std::array<JsonField<AutomationRule>, 9> kAutomationRuleFields{{
    {"id", "", true, read_automation_rule_text<&AutomationRule::id>},
    {"name", "", true, read_automation_rule_text<&AutomationRule::name>},
    {"prompt", "", true, read_automation_rule_text<&AutomationRule::prompt>},
    {"meeting_type_filter", "", true, read_automation_rule_text<&AutomationRule::meeting_type_filter>},
    {"enabled", "", true, read_automation_rule_enabled},
    {"action_type", "", false, read_automation_rule_text<&AutomationRule::action_type>},
    {"action_config", "", false, read_automation_rule_text<&AutomationRule::action_config>},
    {"conditions_json", "", false, read_automation_rule_text<&AutomationRule::conditions_json>},
    {"actions_json", "", false, read_automation_rule_text<&AutomationRule::actions_json>},
}};

template <std::string InsightFieldDef::*Member>
JsonRead<void> read_insight_field_text(JsonReader& in, InsightFieldDef& field) {
  return util::assign(field.*Member, in.read_string());
}

constexpr std::array<JsonField<InsightFieldDef>, 3> kInsightFieldDefFields{{
    {"key", "", true, read_insight_field_text<&InsightFieldDef::key>},
    {"label", "", true, read_insight_field_text<&InsightFieldDef::label>},
    {"type", "", false, read_insight_field_text<&InsightFieldDef::type>},
}};

// The action configuration's "fields" array; other members are passed over.
JsonRead<std::vector<InsightFieldDef>> read_insight_field_schema(JsonReader& in) {
  std::vector<InsightFieldDef> fields;
  bool seen = false;
  if (auto opened = in.begin_object(); !opened) return std::unexpected(opened.error());
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto sep = in.colon(); !sep) return std::unexpected(sep.error());
    if (**key != "fields") {
      if (auto skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (seen) return std::unexpected(in.error_here("duplicate field `fields`"));
    seen = true;
    auto list = util::read_list<InsightFieldDef>(in, [](JsonReader& r) {
      return util::read_record(r, kInsightFieldDefFields, {"struct InsightFieldDef", ""});
    });
    if (!list) return std::unexpected(list.error());
    fields = std::move(*list);
  }
  if (auto closed = in.end_object(); !closed) return std::unexpected(closed.error());
  return fields;
}

AutomationRule rule_from_owner(automation::AutomationRule&& row) {
  return AutomationRule{.id = std::move(row.id),
                        .name = std::move(row.name),
                        .prompt = std::move(row.prompt),
                        .meeting_type_filter = std::move(row.meeting_type_filter),
                        .enabled = row.enabled,
                        .action_type = std::move(row.action_type),
                        .action_config = std::move(row.action_config),
                        .conditions_json = std::move(row.conditions_json),
                        .actions_json = std::move(row.actions_json)};
}

// The listing's rules; prepare_prefix or step_prefix before a failure's text.
std::expected<std::vector<AutomationRule>, std::string> insight_rule_listing(db::Connection& conn,
                                                                             automation::RuleListing listing,
                                                                             std::string_view prepare_prefix,
                                                                             std::string_view step_prefix) {
  auto rows = automation::list_rule_rows(conn, listing);
  if (!rows) {
    const bool prepare = rows.error().stage == automation::RuleRowsError::Stage::Prepare;
    return std::unexpected(std::string(prepare ? prepare_prefix : step_prefix) + rows.error().error.message());
  }
  std::vector<AutomationRule> rules;
  rules.reserve(rows->size());
  for (automation::AutomationRule& row : *rows) rules.push_back(rule_from_owner(std::move(row)));
  return rules;
}

struct InsightSeedRule {
  const char* name;
  const char* prompt;
  const char* filter;
  bool enabled;
};

constexpr std::array<InsightSeedRule, 4> kInsightSeedRules{{
    {"商談の懸念・反論を抽出", "商談相手が口にした懸念・反論・不安を、根拠となった発言とあわせて簡潔に抽出する。", "商談", true},
    {"競合サービスの言及をまとめる",
     "会議中に出た他社サービス・競合プロダクトの名前と、その文脈（比較／併用／不満など）を抽出する。", "", true},
    {"ネクストアクション（次の一手）の提案", "会議の内容から、次にとるべき具体的なアクションを2〜3個、理由つきで提案する。", "",
     false},
    {"顧客の要望・宿題リスト", "顧客から依頼された宿題・要望・確認事項を、対応状況とあわせてリスト化する。", "商談", false},
}};

}  // namespace

OrderedJson to_json(const AutomationRule& rule) {
  return QUIL_JSON_FIELDS(rule, id, name, prompt, meeting_type_filter, enabled, action_type, action_config,
                          conditions_json, actions_json);
}

OrderedJson to_json(const InsightFieldDef& field) {
  return QUIL_JSON_FIELDS(field, key, label, type);
}

std::expected<AutomationRule, std::string> read_rule(std::string_view text) {
  auto rule = util::read_whole(
      text, [](JsonReader& in) { return util::read_record(in, kAutomationRuleFields, {"struct AutomationRule", ""}); });
  if (!rule) return std::unexpected(rule.error().message());
  return std::move(*rule);
}

std::vector<InsightFieldDef> parse_insight_fields(std::string_view action_config) {
  auto fields = util::read_whole(action_config, read_insight_field_schema);
  if (!fields) return {};
  return std::move(*fields);
}

std::expected<std::vector<AutomationRule>, std::string> list_rules(db::Connection& conn) {
  return insight_rule_listing(conn, automation::RuleListing::EnabledFirst, "prepare failed: ", "prepare failed: ");
}

std::expected<std::vector<AutomationRule>, std::string> enabled_insight_rules(db::Connection& conn) {
  return insight_rule_listing(conn, automation::RuleListing::EnabledInsights, "insight: prepare rules failed: ",
                              "insight: query rules failed: ");
}

std::expected<void, std::string> toggle_rule(db::Connection& conn, const std::string& id, bool enabled) {
  auto changed = automation::set_rule_enabled(conn, id, enabled);
  if (!changed) return std::unexpected("toggle failed: " + changed.error().message());
  if (*changed == 0) return std::unexpected("ルールが見つかりません: " + id);
  return {};
}

std::expected<std::string, std::string> upsert_rule(db::Connection& conn, AutomationRule rule) {
  if (util::trim_white_space(rule.id).empty()) rule.id = util::new_uuid_v4();
  auto done = automation::upsert_rule_row(
      conn, automation::AutomationRule{.id = rule.id,
                                       .name = rule.name,
                                       .prompt = rule.prompt,
                                       .meeting_type_filter = rule.meeting_type_filter,
                                       .enabled = rule.enabled,
                                       .action_type = rule.action_type,
                                       .action_config = rule.action_config,
                                       .conditions_json = rule.conditions_json,
                                       .actions_json = rule.actions_json});
  if (!done) return std::unexpected("upsert failed: " + done.error().message());
  return rule.id;
}

std::expected<void, std::string> seed_default_rules(db::Connection& conn) {
  // An unreadable count seeds as an empty table would (the inserts keep any
  // row that exists).
  auto counted = automation::count_rule_rows(conn);
  if (counted && *counted > 0) return {};
  const std::string now = util::now_rfc3339();
  for (size_t i = 0; i < kInsightSeedRules.size(); ++i) {
    const InsightSeedRule& seed = kInsightSeedRules[i];
    auto done = automation::insert_rule_row_if_absent(
        conn,
        automation::AutomationRule{.id = fmt::format("seed-{}", i),
                                   .name = seed.name,
                                   .prompt = seed.prompt,
                                   .meeting_type_filter = seed.filter,
                                   .enabled = seed.enabled},
        now);
    if (!done) return std::unexpected("seed automation_rules failed: " + done.error().message());
  }
  return {};
}

}  // namespace quil::insights
