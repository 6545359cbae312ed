#include "team_automation/rules.hpp"

#include <openssl/evp.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "automation/actions.hpp"
#include "team_share/cloud.hpp"
#include "util/hex.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::team_automation {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr std::string_view kSharePhrase = "ワークスペースへの共有に失敗しました";
constexpr std::string_view kPullPhrase = "ワークスペースのオートメーション取得に失敗しました";
constexpr std::string_view kPullColumns = "id,workspace_id,name,prompt,condition_json,action_type,action_config,scope";

auto team_rules_log() { return util::logger("quil::team_automation"); }

CommandError db_lock_failure(const util::LockError& error) {
  return CommandError{fmt::format("DB ロックに失敗: {}", error.message())};
}

// A JSON object text as a value; nullopt when blank or unreadable.
std::optional<nlohmann::json> parsed_object_or_value(std::string_view text) {
  if (util::trim_white_space(text).empty()) return std::nullopt;
  auto value = util::parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A configuration without any signing secret of its own.
nlohmann::json without_secret(nlohmann::json config) {
  if (config.is_object()) config.erase("secret");
  return config;
}

// A UUID the workspace rule's id always gives (SHA-256, version 5 and
// variant bits set): the name of a mirror's webhook secret when the
// workspace names none, the same at every pull.
std::string derived_secret_ref(std::string_view workspace_rule_id) {
  const std::string seed = "quil-workspace-rule-secret:" + std::string(workspace_rule_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(seed.data(), seed.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 16) {
    return util::new_uuid_v4();
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += util::hex_digit(digest[i] >> 4);
    hex += util::hex_digit(digest[i]);
  }
  return hex;
}

JsonRead<WorkspaceAutomation> read_automation_row(JsonReader& in) {
  using W = WorkspaceAutomation;
  static const std::array<JsonField<W>, 8> fields = {{
      {"id", "", true, util::read_member<&W::id>},
      {"workspace_id", "", true, util::read_member<&W::workspace_id>},
      {"name", "", true, util::read_member<&W::name>},
      {"prompt", "", true, util::read_member<&W::prompt>},
      {"condition_json", "", false, util::read_member<&W::condition_json>},
      {"action_type", "", false, util::read_member<&W::action_type>},
      {"action_config", "", false, util::read_member<&W::action_config>},
      {"scope", "", true, util::read_member<&W::scope>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct WorkspaceAutomation", ""});
}

// Where each mirror came from (workspace_rule_mirrors), so a pull of one
// workspace can tell which of its rules went away.
db::Result<void> note_mirror_source(db::Connection& conn, const WorkspaceAutomation& rule) {
  auto done = conn.execute(
      "INSERT INTO workspace_rule_mirrors (workspace_rule_id, workspace_id, scope, withdrawn_at) "
      "VALUES (?1, ?2, ?3, NULL) ON CONFLICT(workspace_rule_id) DO UPDATE SET workspace_id = excluded.workspace_id, "
      "scope = excluded.scope, withdrawn_at = NULL",
      rule.id, rule.workspace_id, rule.scope);
  if (!done) return std::unexpected(done.error());
  return {};
}

db::Result<std::vector<std::string>> live_mirror_sources(db::Connection& conn, std::string_view workspace_id) {
  auto stmt = conn.prepare(
      "SELECT workspace_rule_id FROM workspace_rule_mirrors WHERE workspace_id = ?1 AND withdrawn_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, workspace_id);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

// Switches off, once, the mirrors of the workspace whose rule the pull did
// not return; the member may switch one on again afterwards.
db::Result<void> switch_off_withdrawn(db::Connection& conn, std::string_view workspace_id,
                                      const std::vector<WorkspaceAutomation>& returned) {
  std::set<std::string> present;
  for (const WorkspaceAutomation& rule : returned) present.insert(rule.id);
  auto sources = live_mirror_sources(conn, workspace_id);
  if (!sources) return std::unexpected(sources.error());
  for (const std::string& workspace_rule_id : *sources) {
    if (present.contains(workspace_rule_id)) continue;
    auto mirror = automation::find_mirror_row(conn, workspace_rule_id);
    if (!mirror) return std::unexpected(mirror.error());
    if (*mirror) {
      if (auto off = automation::set_rule_enabled(conn, (*mirror)->id, false); !off) return std::unexpected(off.error());
      team_rules_log()->info("[team-share] workspace rule {} was withdrawn from {}; its local copy {} is switched off",
                             workspace_rule_id, workspace_id, (*mirror)->id);
    }
    auto marked = conn.execute("UPDATE workspace_rule_mirrors SET withdrawn_at = ?1 WHERE workspace_rule_id = ?2",
                               util::now_rfc3339(), workspace_rule_id);
    if (!marked) return std::unexpected(marked.error());
  }
  return {};
}

}  // namespace

OrderedJson to_json(const WorkspaceAutomation& rule) {
  OrderedJson out = QUIL_JSON_FIELDS(rule, id, workspace_id, name, prompt);
  out["condition_json"] = OrderedJson::parse(compact_json(rule.condition_json));
  out["action_type"] = rule.action_type;
  out["action_config"] = OrderedJson::parse(compact_json(rule.action_config));
  out["scope"] = rule.scope;
  return out;
}

OrderedJson to_json(const automation::RuleLink& link) {
  return QUIL_JSON_FIELDS(link, local_id, workspace_rule_id);
}

std::expected<std::vector<WorkspaceAutomation>, std::string> read_workspace_automations(std::string_view body) {
  auto rows = util::read_whole(body, [](JsonReader& in) {
    return util::read_list<WorkspaceAutomation>(in, read_automation_row);
  });
  if (!rows) return std::unexpected(rows.error().message());
  return std::move(*rows);
}

std::string_view default_action_type() { return "insight"; }

std::expected<AutomationRule, std::string> load_local_rule(db::Connection& conn, std::string_view rule_id) {
  auto rule = automation::load_rule_row(conn, rule_id);
  if (!rule) return std::unexpected(fmt::format("ルールが見つかりません: {}", rule.error().message()));
  return std::move(*rule);
}

std::expected<nlohmann::json, std::string> build_workspace_automation_payload(const AutomationRule& rule,
                                                                              std::string_view workspace_id,
                                                                              std::string_view created_by,
                                                                              std::string_view scope) {
  if (scope != "shared" && scope != "enforced") {
    return std::unexpected(fmt::format("invalid scope: {} (must be \"shared\" or \"enforced\")", scope));
  }
  nlohmann::json body = nlohmann::json::object();
  body["workspace_id"] = workspace_id;
  QUIL_JSON_ADD_FIELDS(body, rule, name, prompt);
  body["condition_json"] = parsed_object_or_value(rule.conditions_json).value_or(nlohmann::json::object());
  body["action_type"] = rule.action_type;
  body["action_config"] = without_secret(parsed_object_or_value(rule.action_config).value_or(nlohmann::json::object()));
  body["scope"] = scope;
  body["created_by"] = created_by;
  return body;
}

AutomationRule build_mirror_rule(const WorkspaceAutomation& rule, const std::optional<automation::MirrorRow>& existing) {
  nlohmann::json config = without_secret(rule.action_config);
  if (rule.action_type == "webhook" && config.is_object() &&
      !automation::webhook_secret_ref(compact_json(config)).has_value()) {
    config[std::string(automation::kWebhookSecretRefKey)] = derived_secret_ref(rule.id);
  }
  const bool empty_conditions = rule.condition_json.is_object() && rule.condition_json.empty();
  return AutomationRule{.id = existing ? existing->id : util::new_uuid_v4(),
                        .name = rule.name,
                        .prompt = rule.prompt,
                        .meeting_type_filter = "",
                        .enabled = rule.scope == "enforced" || (existing && existing->enabled),
                        .action_type = rule.action_type,
                        .action_config = compact_json(config),
                        .conditions_json = empty_conditions ? "" : compact_json(rule.condition_json),
                        .actions_json = ""};
}

std::expected<void, CommandError> share_automation_rule(db::DbState& db, auth::AuthState& auth,
                                                        const security::KeyManager& keys, std::string_view rule_id,
                                                        std::string_view workspace_id, std::string_view scope) {
  auto ctx = team_share::resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  std::optional<AutomationRule> rule;
  {
    auto held = db.lock();
    if (!held) return std::unexpected(db_lock_failure(held.error()));
    auto loaded = load_local_rule(**held, rule_id);
    if (!loaded) return std::unexpected(CommandError{ErrorKind::NotFound, loaded.error()});
    rule = std::move(*loaded);
  }
  auto body = build_workspace_automation_payload(*rule, workspace_id, ctx->user_id, scope);
  if (!body) return std::unexpected(CommandError{ErrorKind::InvalidInput, body.error()});
  auto reply = team_share::send(*ctx, {.method = "POST",
                                       .target = "/rest/v1/workspace_automations",
                                       .json_body = compact_json(*body),
                                       .prefer = team_share::kPreferMinimal});
  if (!reply) return std::unexpected(team_share::transport_failure(kSharePhrase, reply.error()));
  if (!reply->success()) {
    return std::unexpected(team_share::status_failure(kSharePhrase, *reply));
  }
  team_rules_log()->info("Automation rule {} shared to workspace {} (scope={})", rule_id, workspace_id, scope);
  return {};
}

std::expected<std::vector<WorkspaceAutomation>, CommandError> pull_workspace_automations(
    db::DbState& db, auth::AuthState& auth, const security::KeyManager& keys, std::string_view workspace_id) {
  auto ctx = team_share::resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  auto reply = team_share::send(
      *ctx, {.method = "GET",
             .target = fmt::format("/rest/v1/workspace_automations?workspace_id=eq.{}&select={}",
                                   team_share::urlencoded(workspace_id), kPullColumns)});
  if (!reply) return std::unexpected(team_share::transport_failure(kPullPhrase, reply.error()));
  if (!reply->success()) {
    return std::unexpected(team_share::status_failure(kPullPhrase, *reply));
  }
  auto rows = read_workspace_automations(reply->body);
  if (!rows) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", rows.error())});
  }
  auto held = db.lock();
  if (!held) return std::unexpected(db_lock_failure(held.error()));
  db::Connection& conn = **held;
  for (const WorkspaceAutomation& row : *rows) {
    auto existing = automation::find_mirror_row(conn, row.id);
    if (!existing) return std::unexpected(CommandError{"find_local_mirror failed: " + existing.error().message()});
    const AutomationRule mirror = build_mirror_rule(row, *existing);
    if (auto done = automation::upsert_mirror_row(conn, mirror, row.id); !done) {
      return std::unexpected(CommandError{"upsert_mirror_rule failed: " + done.error().message()});
    }
    if (auto noted = note_mirror_source(conn, row); !noted) {
      return std::unexpected(CommandError{"upsert_mirror_rule failed: " + noted.error().message()});
    }
  }
  // Only the workspace's own rows count: another workspace's answer never
  // withdraws this one's rules.
  std::vector<WorkspaceAutomation> own;
  for (const WorkspaceAutomation& row : *rows) {
    if (row.workspace_id == workspace_id) own.push_back(row);
  }
  if (auto done = switch_off_withdrawn(conn, workspace_id, own); !done) {
    return std::unexpected(CommandError{"withdrawn rules check failed: " + done.error().message()});
  }
  return std::move(*rows);
}

std::expected<std::vector<automation::RuleLink>, CommandError> team_list_local_rule_links(db::DbState& db) {
  auto held = db.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, fmt::format("DB ロックに失敗: {}", held.error().message())});
  auto links = automation::list_rule_links(**held);
  if (!links) {
    const bool prepare = links.error().stage == automation::RuleRowsError::Stage::Prepare;
    return std::unexpected(command_error(links.error().error).prefixed(prepare ? "prepare failed: " : "query failed: "));
  }
  return std::move(*links);
}

}  // namespace quil::team_automation
