#include "integrations/notion_smart_mapping.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <utility>

#include "command/command.hpp"
#include "integrations/notion_documents.hpp"
#include "meetings/linked_documents.hpp"
#include "util/json_fields.hpp"

namespace quil::integrations {
namespace {

bool mapping_known_source(std::string_view type) {
  return std::find(kMappingSourceTypes.begin(), kMappingSourceTypes.end(), type) != kMappingSourceTypes.end();
}

const nlohmann::json* mapping_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> mapping_string(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = mapping_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

OrderedJson mapping_rules_json(const std::vector<meetings::MappingRule>& rules) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rules) out.push_back(meetings::to_json(r));
  return out;
}

constexpr std::string_view kMappingNoKey = "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。";

}  // namespace

const std::string_view kMappingSystemPrompt = R"PROMPT(あなたは Notion ドキュメントの構造と議事録の section を mapping する AI です。

ユーザーの自然言語指示を読み、 議事録のどの canonical source を どの section / database に mapping するかを判断し、 JSON で返してください。

canonical source list (これ以外は使わない、 値を変えない):
- "progress": 進捗 / 状況報告 / アップデート
- "decision": 決定 / 合意事項
- "issue": 課題 / リスク / ブロッカー / 懸念
- "plan": 計画 / 予定 / 次のアクション
- "metric": 数値 / KPI / 指標
- "summary": 要約 / 概要
- "action_items": アクションアイテム / タスク (担当者と期限のあるもの)

出力規則:
1. 出力は JSON のみ。 前置きや解説は禁止。
2. dest_kind は "section" か "database" のいずれか。
3. dest_id は input の sections[].id か databases[].id をそのまま使う。 ID を捏造したり改変したら不正。
4. action_items 系の指示は database が input にあれば database を、 なければ section を選ぶ。
5. ユーザーが言及していない source は提案しない。 余計な mapping を追加しないこと。

出力 JSON 形式:
{"rules":[{"source_type":"<one of canonical>","dest_kind":"section"|"database","dest_id":"<id from input>","reason":"<短い根拠>"}]})PROMPT";

OrderedJson to_json(const ProposedRule& r) {
  return QUIL_JSON_FIELDS(r, source_type, dest_kind, dest_id, reason);
}

std::expected<ProposedRule, std::string> proposed_rule_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct ProposedRule", value.dump()));
  std::string fields[3];
  constexpr std::string_view kRequired[] = {"source_type", "dest_kind", "dest_id"};
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json* member = mapping_member(value, kRequired[i]);
    if (member == nullptr) return std::unexpected(fmt::format("missing field `{}`", kRequired[i]));
    auto text = detail::decode<std::string>(*member);
    if (!text) return std::unexpected(fmt::format("{} for field `{}`", text.error(), kRequired[i]));
    fields[i] = std::move(*text);
  }
  std::string reason;
  if (const nlohmann::json* member = mapping_member(value, "reason")) {
    auto text = detail::decode<std::string>(*member);
    if (!text) return std::unexpected(fmt::format("{} for field `reason`", text.error()));
    reason = std::move(*text);
  }
  return ProposedRule{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(reason)};
}

std::expected<std::vector<ProposedRule>, std::string> proposed_rules_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(detail::expected_sequence(value));
  std::vector<ProposedRule> rules;
  for (const auto& element : value) {
    auto rule = proposed_rule_from_json(element);
    if (!rule) return std::unexpected(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string build_user_message(const std::vector<OfferedSection>& sections, const std::vector<OfferedDatabase>& databases,
                               std::string_view instruction) {
  // nlohmann's object writes its keys in byte order at every level.
  nlohmann::json offered_databases = nlohmann::json::array();
  for (const auto& d : databases) offered_databases.push_back({{"id", d.id}, {"title", d.title}});
  nlohmann::json offered_sections = nlohmann::json::array();
  for (const auto& s : sections) {
    offered_sections.push_back({{"id", s.id}, {"semantic_category", s.semantic_category}, {"title", s.title}});
  }
  const nlohmann::json message = {{"databases", std::move(offered_databases)},
                                  {"instruction", std::string(instruction)},
                                  {"sections", std::move(offered_sections)}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::vector<ProposedRule>, CommandError> parse_natural_language(
    const JsonModelMaker& make_model, const std::vector<OfferedSection>& sections,
    const std::vector<OfferedDatabase>& databases, std::string_view instruction) {
  std::optional<JsonModel> model = make_model ? make_model() : std::nullopt;
  if (!model) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kMappingNoKey), "no_model_key"});
  auto reply = (*model)(kMappingSystemPrompt, build_user_message(sections, databases, instruction));
  if (!reply) {
    // The model's failure, not Notion's: the page says it in the words for
    // a language model.
    CommandError failure = std::move(reply.error());
    failure.code = "model_failed";
    return std::unexpected(std::move(failure));
  }
  const nlohmann::json* proposals = mapping_member(*reply, "rules");
  if (proposals == nullptr || !proposals->is_array()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "mapping response missing 'rules'", "mapping_unreadable"});
  }
  std::set<std::string, std::less<>> section_ids;
  for (const auto& s : sections) section_ids.insert(s.id);
  std::set<std::string, std::less<>> database_ids;
  for (const auto& d : databases) database_ids.insert(d.id);
  std::vector<ProposedRule> kept;
  for (const auto& proposal : *proposals) {
    auto source = mapping_string(proposal, "source_type");
    auto kind = mapping_string(proposal, "dest_kind");
    auto dest = mapping_string(proposal, "dest_id");
    if (!source || !kind || !dest || !mapping_known_source(*source)) continue;
    const bool offered = (*kind == "section" && section_ids.contains(*dest)) ||
                         (*kind == "database" && database_ids.contains(*dest));
    if (!offered) continue;
    kept.push_back({std::move(*source), std::move(*kind), std::move(*dest),
                    mapping_string(proposal, "reason").value_or("")});
  }
  return kept;
}

namespace cmd {

CommandResult notion_parse_mapping(db::DbState& state, std::string_view target_doc_id, std::string_view instruction,
                                   const JsonModelMaker& make_model) {
  std::vector<OfferedSection> sections;
  std::vector<OfferedDatabase> databases;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db_lock_poisoned(held.error()));
    auto listed = meetings::sections::list_by_target_doc(**held, target_doc_id);
    if (!listed) return std::unexpected("Failed to load sections: " + listed.error().message());
    auto docs = meetings::list_target_docs(**held, kLocalUser);
    if (!docs) return std::unexpected("Failed to load target docs: " + docs.error().message());
    for (auto& s : *listed) {
      sections.push_back({std::move(s.id), std::move(s.title), s.semantic_category.value_or("")});
    }
    for (auto& d : *docs) {
      if (d.notion_doc_type != meetings::NotionDocType::Database || d.id == target_doc_id) continue;
      databases.push_back({std::move(d.id), std::move(d.title)});
    }
  }
  auto proposals = parse_natural_language(make_model, sections, databases, instruction);
  if (!proposals) return std::unexpected(std::move(proposals.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& p : *proposals) out.push_back(to_json(p));
  return out;
}

CommandResult notion_list_mapping_rules(db::DbState& state, std::string_view target_doc_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  auto rules = meetings::rules::list_by_target_doc(**held, target_doc_id);
  if (!rules) return std::unexpected("Failed to list mapping rules: " + rules.error().message());
  return mapping_rules_json(*rules);
}

CommandResult notion_save_mapping_rules(db::DbState& state, std::string_view target_doc_id,
                                        const std::vector<ProposedRule>& rules) {
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  db::Connection& conn = **held;
  // All or nothing: a refused rule rolls the clearing back with it.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected("Failed to clear prior rules: " + tx.error().message());
  if (auto cleared = meetings::rules::delete_by_target_doc(conn, target_doc_id); !cleared) {
    return std::unexpected("Failed to clear prior rules: " + cleared.error().message());
  }
  for (const ProposedRule& rule : rules) {
    meetings::MappingDest dest;
    if (rule.dest_kind == "section") {
      dest = meetings::MappingDest::section(rule.dest_id);
    } else if (rule.dest_kind == "database") {
      dest = meetings::MappingDest::database(rule.dest_id);
    } else {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid dest_kind: " + rule.dest_kind});
    }
    if (!mapping_known_source(rule.source_type)) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid source_type: " + rule.source_type});
    }
    if (auto saved = meetings::upsert_rule(conn, target_doc_id, rule.source_type, dest); !saved) {
      return std::unexpected(CommandError{ErrorKind::Storage, "Failed to save mapping rule: " + saved.error().message(),
                                          "save_failed"});
    }
  }
  auto listed = meetings::rules::list_by_target_doc(conn, target_doc_id);
  if (!listed) return std::unexpected("Failed to list mapping rules: " + listed.error().message());
  if (auto done = tx->commit(); !done) {
    return std::unexpected(
        CommandError{ErrorKind::Storage, "Failed to save mapping rule: " + done.error().message(), "save_failed"});
  }
  return mapping_rules_json(*listed);
}

}  // namespace cmd
}  // namespace quil::integrations
