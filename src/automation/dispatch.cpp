#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "automation/actions.hpp"
#include "automation/notion_pages.hpp"
#include "automation/webhook.hpp"
#include "exports/markdown.hpp"
#include "security/key_manager.hpp"
#include "team_share/cloud.hpp"
#include "team_share/share.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::automation {

namespace {

auto dispatch_log() { return util::logger("quil::automation::actions"); }

// A Notion client while no module offers "notion_post": never connected.
class UnconnectedNotion final : public NotionMeetingPages {
 public:
  bool connected() const override { return false; }
  std::expected<std::string, CommandError> create_meeting_page(const MeetingMeta&, const meetings::MeetingNotes&,
                                                               std::string_view) const override {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "Notion is not connected"});
  }
};

std::string config_text(std::string_view config, std::string_view key) {
  return parse_action_config_str(config, key).value_or("");
}

// The secret store's entry under key, trimmed; empty when there is none.
std::string stored_text(const ActionHost* host, const std::string& key) {
  if (host == nullptr || host->keys == nullptr) return {};
  std::optional<security::KeyManager> held;
  if (auto keys = host->keys->lock()) held = **keys;  // a copy: the lock is not held while the store answers
  if (!held) return {};
  auto found = held->get_key(key);
  if (!found || !*found) return {};
  return std::string(util::trim_white_space(**found));
}

// The webhook's secret: the secret store's entry the configuration's
// "secret_ref" names under this rule, else (a configuration saved before
// secrets left it) the configuration's own "secret".
std::string webhook_secret_of(const ActionHost* host, std::string_view rule_id, const ActionSpec& action) {
  if (auto ref = webhook_secret_ref(action.action_config)) {
    if (rule_id.empty()) return {};
    return stored_text(host, webhook_secret_key(rule_id, *ref));
  }
  return config_text(action.action_config, "secret");
}

// The webhook's address: the secret store's entry when the configuration
// says its URL carries a credential ("url_stored"), else its "url".
std::string webhook_url_of(const ActionHost* host, std::string_view rule_id, const ActionSpec& action) {
  auto config = util::parse_json(action.action_config);
  const bool stored = config && config->is_object() && config->value(std::string(kWebhookUrlStoredKey), false);
  if (!stored) return config_text(action.action_config, "url");
  auto ref = webhook_secret_ref(action.action_config);
  if (!ref || rule_id.empty()) return {};
  return stored_text(host, webhook_url_key(rule_id, *ref));
}

ActionResult run_work_tool(std::string_view meeting_id, const ActionHost* host, const ActionSpec& action,
                           const MeetingBundle& bundle) {
  const module::WorkTool* tool =
      host != nullptr && host->tools != nullptr ? host->tools->find(action.action_type) : nullptr;
  if (tool == nullptr || tool->run == nullptr || (tool->connected != nullptr && !tool->connected(*host))) {
    dispatch_log()->info("[automation] {} skipped for {}: not connected", action.action_type, meeting_id);
    return ActionEffect::Nothing;
  }
  return tool->run(*host, ActionRequest{meeting_id, action, bundle});
}

}  // namespace

StoreOpener store_opener_for(const std::filesystem::path& app_data) {
  return [app_data] { return db::init_db(app_data); };
}

std::expected<WorkTools, std::string> WorkTools::of(std::vector<module::WorkTool> tools) {
  for (size_t i = 0; i < tools.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (tools[j].action_type == tools[i].action_type) {
        return std::unexpected(fmt::format("work tool {} is declared twice", tools[i].action_type));
      }
    }
  }
  WorkTools out;
  out.tools_ = std::move(tools);
  return out;
}

std::expected<WorkTools, std::string> WorkTools::of_modules(const std::vector<module::Module>& modules) {
  std::vector<module::WorkTool> tools;
  for (const module::Module& feature : modules) {
    tools.insert(tools.end(), feature.work_tools.begin(), feature.work_tools.end());
  }
  return of(std::move(tools));
}

const module::WorkTool* WorkTools::find(std::string_view action_type) const {
  for (const module::WorkTool& tool : tools_) {
    if (tool.action_type == action_type) return &tool;
  }
  return nullptr;
}

std::optional<NotionClientHandle> open_notion_client(const StoreOpener& open, const ActionHost* host) {
  auto conn = open();
  if (!conn) {
    dispatch_log()->warn("[automation] DB reopen for Notion failed: {}", conn.error().message());
    return std::nullopt;
  }
  return notion_client_on(*conn, host);
}

NotionClientHandle notion_client_on(db::Connection& conn, const ActionHost* host) {
  const bool offered = host != nullptr && host->tools != nullptr && host->tools->find("notion_post") != nullptr;
  if (!offered) return std::make_shared<UnconnectedNotion>();
  return notion_pages_on(conn, host->keys);
}

std::optional<std::string> parse_action_config_str(std::string_view action_config, std::string_view key) {
  auto value = util::parse_json(action_config);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = util::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

meetings::MeetingNotes prepend_prefix_to_notes(const meetings::MeetingNotes& notes, std::string_view prefix) {
  meetings::MeetingNotes out = notes;
  out.summary = std::string(prefix) + "\n" + notes.summary;
  return out;
}

ActionResult dispatch_action(std::string_view meeting_id, const ActionHost* host, const ActionSpec& action,
                             const MeetingBundle& bundle, const std::optional<NotionClientHandle>& notion,
                             std::string_view rule_id) {
  const std::string& type = action.action_type;
  if (type == "insight") return {};
  if (type == "webhook") {
    const std::string url = webhook_url_of(host, rule_id, action);
    const std::string secret = webhook_secret_of(host, rule_id, action);
    if (url.empty() || secret.empty()) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured, "webhook action missing url/secret in action_config"});
    }
    auto payload = build_payload(bundle.meeting, bundle.notes, bundle.segments, bundle.participants, bundle.tags);
    return wrote_unless_failed(send_webhook(url, secret, payload));
  }
  if (type == "notion_post") {
    if (!notion || *notion == nullptr) {
      return std::unexpected(CommandError{ErrorKind::Storage, "Notion client unavailable (DB reopen failed)"});
    }
    if (!(*notion)->connected()) {
      dispatch_log()->info("[automation] notion_post skipped for {}: not connected", meeting_id);
      return ActionEffect::Nothing;
    }
    const std::string markdown = exports::meeting_to_markdown(bundle.meeting, bundle.notes, bundle.segments);
    auto page = (*notion)->create_meeting_page(bundle.meta, bundle.notes, markdown);
    if (!page) return std::unexpected(std::move(page.error()));
    return {};
  }
  if (type == "share_to_workspace") {
    const std::string workspace_id = config_text(action.action_config, "workspace_id");
    if (workspace_id.empty()) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured, "share_to_workspace action missing workspace_id in action_config"});
    }
    if (host == nullptr || host->db == nullptr || host->auth == nullptr || host->keys == nullptr) {
      return std::unexpected(std::string("share_to_workspace unavailable: no app context"));
    }
    // A copy of the secret store: its lock is let go before the share's
    // requests, which may wait on the backend for their whole time-out.
    std::optional<team_share::TeamStates> states;
    if (auto keys = host->keys->lock()) states.emplace(team_share::TeamStates{*host->db, *host->auth, **keys});
    if (!states) return std::unexpected(std::string("share_to_workspace unavailable: no app context"));
    return wrote_unless_failed(team_share::team_share_meeting(*states, meeting_id, workspace_id));
  }
  if (type == "slack_post" || type == "hubspot_log" || type == "salesforce_log" || type == "linear_issue") {
    return run_work_tool(meeting_id, host, action, bundle);
  }
  dispatch_log()->warn("[automation] unknown action_type '{}' — skipping", type);
  return ActionEffect::Nothing;
}

}  // namespace quil::automation
