#include "automation/actions.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "automation/approvals.hpp"
#include "meetings/automation_reads.hpp"
#include "meetings/segment_rows.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::automation {

namespace {

auto actions_log() { return util::logger("quil::automation::actions"); }

constexpr std::string_view kRuleColumns =
    "SELECT id, name, prompt, meeting_type_filter, enabled, action_type, action_config,\n"
    "                conditions_json, actions_json\n"
    "         FROM automation_rules";

// One element of actions_json: {action_type, action_config} or a pair.
std::optional<ActionSpec> read_action_element(const nlohmann::json& item) {
  ActionSpec action;
  if (item.is_array()) {
    if (item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
    action.action_type = item[0].get<std::string>();
    action.action_config = item[1].get<std::string>();
    return action;
  }
  if (!item.is_object()) return std::nullopt;
  auto type = item.find("action_type");
  if (type == item.end() || !type->is_string()) return std::nullopt;
  action.action_type = type->get<std::string>();
  if (auto config = item.find("action_config"); config != item.end()) {
    if (!config->is_string()) return std::nullopt;
    action.action_config = config->get<std::string>();
  }
  return action;
}

std::optional<std::vector<ActionSpec>> parse_actions_json(std::string_view text) {
  if (util::trim_white_space(text).empty()) return std::nullopt;
  auto value = util::parse_json_unique_keys(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<ActionSpec> out;
  for (const auto& item : *value) {
    auto action = read_action_element(item);
    if (!action) return std::nullopt;
    out.push_back(std::move(*action));
  }
  return out;
}

std::string today_local_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

std::vector<std::string> split_participant_names(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    auto piece = util::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

bool is_dispatchable_type(std::string_view action_type) {
  static constexpr std::string_view kTypes[] = {"webhook",      "slack_post",     "notion_post",       "hubspot_log",
                                                "linear_issue", "salesforce_log", "share_to_workspace"};
  return std::ranges::find(kTypes, action_type) != std::end(kTypes);
}

db::Result<std::vector<AutomationRule>> load_all_rules(db::Connection& conn) {
  auto stmt = conn.prepare(kRuleColumns);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<AutomationRule> rules;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto rule = rule_from_row(*stmt)) rules.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<AutomationRule> load_rule_by_id(db::Connection& conn, std::string_view rule_id) {
  auto stmt = conn.prepare(std::string(kRuleColumns) + " WHERE id = ?1");
  if (!stmt) return std::nullopt;
  auto row = stmt->bind(1, rule_id).step();
  if (!row || !*row) return std::nullopt;
  return rule_from_row(*stmt);
}

std::vector<ActionSpec> action_chain(const AutomationRule& rule) {
  std::vector<ActionSpec> chain{{rule.action_type, rule.action_config}};
  if (auto more = parse_actions_json(rule.actions_json)) {
    for (ActionSpec& action : *more) chain.push_back(std::move(action));
  }
  return chain;
}

bool has_dispatchable_action(const AutomationRule& rule) {
  return std::ranges::any_of(action_chain(rule), [](const ActionSpec& a) { return is_dispatchable_type(a.action_type); });
}

bool has_enabled_rules_of_type(const StoreOpener& open, std::string_view action_type) {
  auto conn = open();
  if (!conn) return false;
  return has_enabled_rules_of_type(*conn, action_type);
}

bool has_enabled_rules_of_type(db::Connection& conn, std::string_view action_type) {
  auto rules = load_all_rules(conn);
  if (!rules) return false;
  // A rule waiting for approval does not run.
  auto waiting = rules_awaiting_approval(conn, *rules);
  if (!waiting) return false;
  for (const AutomationRule& rule : *rules) {
    if (!rule.enabled || waiting->contains(rule.id)) continue;
    for (const ActionSpec& action : action_chain(rule)) {
      if (action.action_type == action_type) return true;
    }
  }
  return false;
}

bool has_enabled_rules_of_type(const std::filesystem::path& app_data, std::string_view action_type) {
  return has_enabled_rules_of_type(store_opener_for(app_data), action_type);
}

std::optional<MeetingBundle> load_meeting_bundle(db::Connection& conn, std::string_view meeting_id,
                                                 BundleSegments segments) {
  auto log = actions_log();
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) {
    log->warn("[automation] load meeting {} failed: {}", meeting_id, meeting.error().message());
    return std::nullopt;
  }
  auto raw = meetings::newest_notes_raw_json(conn, meeting_id);
  if (!raw) {
    log->warn("[automation] load notes {} failed: {}", meeting_id, raw.error().message());
    return std::nullopt;
  }
  if (!*raw || util::trim_white_space(**raw).empty()) {
    log->info("[automation] no notes yet for {}, skipping action rules", meeting_id);
    return std::nullopt;
  }
  auto notes = meetings::read_meeting_notes(**raw);
  if (!notes) {
    log->warn("[automation] parse notes JSON for {} failed: {}", meeting_id, notes.error().message());
    return std::nullopt;
  }
  if (util::trim_white_space(notes->summary).empty()) {
    log->info("[automation] notes summary empty for {}, skipping action rules", meeting_id);
    return std::nullopt;
  }
  MeetingBundle bundle;
  if (segments == BundleSegments::Load) load_bundle_segments(conn, meeting_id, bundle);
  bundle.meta.title = meeting->title.value_or("無題の会議");
  bundle.meta.date = meeting->date.value_or(today_local_date());
  bundle.meta.duration_min = meeting->duration_sec ? *meeting->duration_sec / 60 : 0;
  bundle.match_context =
      build_match_context(conn, meeting_id, bundle.meta.title, meetings::meeting_type_or_generic(conn, meeting_id));
  bundle.tags.assign(bundle.match_context.tags.begin(), bundle.match_context.tags.end());
  std::ranges::sort(bundle.tags);
  bundle.participants = !bundle.match_context.attendee_emails.empty() ? bundle.match_context.attendee_emails
                                                                      : split_participant_names(meeting->participants);
  bundle.notes = std::move(*notes);
  bundle.meeting = std::move(*meeting);
  return bundle;
}

void load_bundle_segments(db::Connection& conn, std::string_view meeting_id, MeetingBundle& bundle) {
  bundle.segments = meetings::load_segments(conn, meeting_id).value_or(std::vector<meetings::TranscriptSegment>{});
}

namespace {

// One run-log row's upsert: run_at, status and kind replace the pair's row.
db::Result<int64_t> run_log_upsert(db::Connection& conn, std::string_view rule_id, std::string_view meeting_id,
                                    std::string_view run_at, std::string_view status, std::optional<ErrorKind> kind) {
  const std::optional<std::string_view> kind_name =
      kind ? std::optional<std::string_view>(error_kind_name(*kind)) : std::nullopt;
  return conn.execute(
      "INSERT INTO automation_run_log (id, automation_rule_id, meeting_id, run_at, status, kind)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT(automation_rule_id, meeting_id) DO UPDATE SET\n"
      "            run_at = excluded.run_at, status = excluded.status, kind = excluded.kind",
      util::new_uuid_v4(), rule_id, meeting_id, run_at, status, kind_name);
}

}  // namespace

void record_run(db::Connection& conn, std::string_view rule_id, std::string_view meeting_id, std::string_view status,
                std::optional<ErrorKind> kind) {
  auto written = run_log_upsert(conn, rule_id, meeting_id, util::now_rfc3339(), status, kind);
  if (!written) {
    actions_log()->warn("[automation] record_run failed for rule={} meeting={}: {}", rule_id, meeting_id,
                        written.error().message());
  }
}

void record_runs(db::Connection& conn, const std::vector<RunLogRow>& rows) {
  if (rows.empty()) return;
  auto written = [&]() -> db::Result<void> {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    const std::string run_at = util::now_rfc3339();
    for (const RunLogRow& row : rows) {
      auto done = run_log_upsert(conn, row.rule_id, row.meeting_id, run_at, row.status, row.kind);
      if (!done) return std::unexpected(done.error());
    }
    return tx->commit();
  }();
  if (written) return;
  actions_log()->warn("[automation] the run log's batch of {} rows failed ({}); writing them one by one", rows.size(),
                      written.error().message());
  for (const RunLogRow& row : rows) record_run(conn, row.rule_id, row.meeting_id, row.status, row.kind);
}

bool already_ran(db::Connection& conn, std::string_view rule_id, std::string_view meeting_id) {
  auto stmt =
      conn.prepare_cached("SELECT COUNT(*) FROM automation_run_log WHERE automation_rule_id = ?1 AND meeting_id = ?2");
  if (!stmt) return false;
  auto row = (*stmt)->bind(1, rule_id).bind(2, meeting_id).step();
  return row && *row && (*stmt)->column_int(0) > 0;
}

db::Result<std::vector<AutomationRun>> list_automation_runs(db::Connection& conn, int64_t limit) {
  auto stmt = conn.prepare(
      "SELECT l.automation_rule_id, COALESCE(r.name, ''), l.meeting_id, l.run_at, l.status, l.kind "
      "FROM automation_run_log l LEFT JOIN automation_rules r ON r.id = l.automation_rule_id "
      "ORDER BY l.run_at DESC, l.rowid DESC LIMIT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, std::clamp<int64_t>(limit, 1, 500));
  std::vector<AutomationRun> runs;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    AutomationRun run;
    std::optional<std::string> kind;
    auto read = db::read_row(*stmt, run.rule_id, run.rule_name, run.meeting_id, run.run_at, run.status, kind);
    if (!read) return std::unexpected(read.error());
    if (run.status == "error") {
      run.kind = error_kind_name(error_kind_from_name(kind.value_or("")).value_or(ErrorKind::Other));
    }
    runs.push_back(std::move(run));
  }
  stmt->reset();
  for (AutomationRun& run : runs) {
    if (auto meeting = meetings::get_meeting(conn, run.meeting_id)) run.meeting_title = meeting->title.value_or("無題の会議");
  }
  return runs;
}

OrderedJson to_json(const AutomationRun& run) {
  OrderedJson out = QUIL_JSON_FIELDS(run, rule_id, rule_name, meeting_id, meeting_title, run_at, status);
  out["kind"] = run.kind.empty() ? OrderedJson(nullptr) : OrderedJson(run.kind);
  return out;
}

namespace {

std::string secret_store_key(std::string_view prefix, std::string_view rule_id, std::string_view secret_ref) {
  // The secret store takes names of letters, digits, '_', '-' and '.' only.
  // Ids of those (less '.', the separator) stand as they are; any other id
  // goes in hexadecimal after "x.", which no id standing as it is can spell.
  const bool plain = !rule_id.empty() && std::ranges::all_of(rule_id, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  });
  std::string id;
  if (plain) {
    id = rule_id;
  } else {
    id = "x." + util::hex_encode(rule_id);
  }
  return fmt::format("{}.{}.{}", prefix, id, secret_ref);
}

struct WebhookUrlParts {
  std::string_view scheme;
  std::string_view userinfo;
  std::string_view host_port;
  std::string_view host;
  std::string_view path;
  std::string_view query;
};

std::optional<WebhookUrlParts> webhook_url_parts(std::string_view url) {
  url = util::trim_white_space(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  WebhookUrlParts parts{.scheme = url.substr(0, sep)};
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  parts.host_port = authority;
  parts.host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1) : authority.substr(0, authority.find(':'));
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  return parts;
}

// A path segment that reads as a token rather than a word: long, of URL
// token characters only, letters and digits mixed.
bool looks_like_token(std::string_view segment) {
  if (segment.size() < 16) return false;
  bool letter = false, digit = false;
  for (char c : segment) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return letter && digit;
}

// Services whose webhook address is itself the credential.
bool token_path_host(std::string_view host) {
  constexpr std::string_view kHosts[] = {"hooks.slack.com", "discord.com", "discordapp.com", "hooks.zapier.com",
                                         "chat.googleapis.com", "webhook.office.com"};
  for (std::string_view known : kHosts) {
    if (host == known) return true;
    if (host.size() > known.size() && host.ends_with(known) && host[host.size() - known.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::string webhook_secret_key(std::string_view rule_id, std::string_view secret_ref) {
  return secret_store_key("automation_webhook_secret", rule_id, secret_ref);
}

std::string webhook_url_key(std::string_view rule_id, std::string_view secret_ref) {
  return secret_store_key("automation_webhook_url", rule_id, secret_ref);
}

bool webhook_url_has_credential(std::string_view url) {
  auto parts = webhook_url_parts(url);
  if (!parts) return false;
  if (!parts->userinfo.empty() || !parts->query.empty()) return true;
  const std::string host = util::ascii_lower(parts->host);
  if (token_path_host(host) && parts->path.size() > 1) return true;
  std::string_view path = parts->path;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (looks_like_token(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string webhook_url_shown(std::string_view url) {
  auto parts = webhook_url_parts(url);
  if (!parts) return "…";
  return fmt::format("{}://{}/…", parts->scheme, parts->host_port);
}

std::optional<std::string> webhook_secret_ref(std::string_view action_config) {
  auto value = util::parse_json(action_config);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(kWebhookSecretRefKey);
  if (it == value->end() || !it->is_string() || !util::is_uuid(it->get_ref<const std::string&>())) return std::nullopt;
  return util::ascii_lower(it->get_ref<const std::string&>());
}

namespace {

// Moves the "secret" of one webhook configuration, and a "url" that
// carries a credential, into the store under its reference (a new one when
// it has none); true when the text changed.
std::expected<bool, std::string> move_one_webhook_secret(std::string_view rule_id, std::string& config,
                                                         const RuleSecretsSink& sink) {
  auto value = util::parse_json(config);
  if (!value || !value->is_object()) return false;
  std::string ref = webhook_secret_ref(config).value_or("");
  const auto store = [&](const std::string& key, std::string_view secret) -> std::expected<void, std::string> {
    if (!sink.set_secret) return std::unexpected(std::string("the secret store is not available for the webhook secret"));
    return sink.set_secret(key, secret);
  };
  bool changed = false;
  if (auto it = value->find("secret"); it != value->end()) {
    std::string secret = it->is_string() ? it->get<std::string>() : std::string();
    value->erase(it);
    if (!util::trim_white_space(secret).empty()) {
      if (ref.empty()) ref = util::new_uuid_v4();
      if (auto stored = store(webhook_secret_key(rule_id, ref), secret); !stored) return std::unexpected(stored.error());
      (*value)[std::string(kWebhookSecretRefKey)] = ref;
    }
    changed = true;
  }
  if (auto it = value->find("url"); it != value->end() && it->is_string()) {
    const std::string url = it->get<std::string>();
    const auto stored_flag = value->find(std::string(kWebhookUrlStoredKey));
    const bool was_stored = stored_flag != value->end() && *stored_flag == true;
    // The page hands the shown form back when the URL was not edited.
    const bool unchanged = was_stored && !ref.empty() && url.ends_with("/…");
    if (!unchanged && webhook_url_has_credential(url)) {
      if (ref.empty()) ref = util::new_uuid_v4();
      if (auto stored = store(webhook_url_key(rule_id, ref), util::trim_white_space(url)); !stored) {
        return std::unexpected(stored.error());
      }
      (*value)["url"] = webhook_url_shown(url);
      (*value)[std::string(kWebhookUrlStoredKey)] = true;
      (*value)[std::string(kWebhookSecretRefKey)] = ref;
      changed = true;
    } else if (!unchanged && stored_flag != value->end()) {
      value->erase(stored_flag);
      changed = true;
    }
  }
  if (changed) config = value->dump();
  return changed;
}

}  // namespace

std::expected<bool, std::string> move_webhook_secrets(AutomationRule& rule, const RuleSecretsSink& sink) {
  bool changed = false;
  if (rule.action_type == "webhook") {
    auto moved = move_one_webhook_secret(rule.id, rule.action_config, sink);
    if (!moved) return std::unexpected(moved.error());
    changed = *moved;
  }
  // The list is rewritten only when it reads as the run reads it; a list
  // the run ignores carries nothing that is ever sent.
  auto more = util::parse_json_unique_keys(rule.actions_json);
  if (!more || !more->is_array() || !parse_actions_json(rule.actions_json)) return changed;
  bool list_changed = false;
  for (auto& item : *more) {
    const bool pair = item.is_array();
    if ((pair ? item[0] : item["action_type"]) != "webhook") continue;
    if (!pair && !item.contains("action_config")) continue;
    auto& config_value = pair ? item[1] : item["action_config"];
    std::string config = config_value.get<std::string>();
    auto moved = move_one_webhook_secret(rule.id, config, sink);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) {
      config_value = config;
      list_changed = true;
    }
  }
  if (list_changed) rule.actions_json = more->dump();
  return changed || list_changed;
}

void move_stored_webhook_secrets(db::Connection& conn, const RuleSecretsSink& sink) {
  auto rules = load_all_rules(conn);
  if (!rules) {
    actions_log()->warn("[automation] load rules failed: {}", rules.error().message());
    return;
  }
  size_t moved_rules = 0;
  for (AutomationRule& rule : *rules) {
    const std::string read_config = rule.action_config;
    const std::string read_actions = rule.actions_json;
    auto moved = move_webhook_secrets(rule, sink);
    if (!moved) {
      actions_log()->warn("[automation] could not move the webhook secret of rule '{}': {}", rule.name, moved.error());
      continue;
    }
    if (!*moved) continue;
    auto written = replace_rule_actions(conn, rule.id, read_config, read_actions, rule.action_config, rule.actions_json);
    if (!written) {
      actions_log()->warn("[automation] could not move the webhook secret of rule '{}': {}", rule.name,
                          written.error().message());
      continue;
    }
    moved_rules += *written > 0 ? 1 : 0;
  }
  if (moved_rules > 0) actions_log()->info("[automation] moved the webhook secrets of {} rules into the secret store", moved_rules);
}

std::expected<void, CommandError> prepare_rule_for_save(AutomationRule& rule, const RuleSecretsSink& sink) {
  if (auto why = condition_tree_error(rule.conditions_json)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid condition tree: " + *why});
  }
  auto moved = move_webhook_secrets(rule, sink);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

}  // namespace quil::automation
