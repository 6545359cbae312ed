#include "automation/slack_post.hpp"

#include <optional>

#include "automation/actions.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "integrations/slack_sensitive.hpp"

namespace quil::automation {
namespace {

integrations::SlackClient slack_post_client(util::Guarded<security::KeyManager>* keys) {
  std::optional<security::KeyManager> held_keys;
  if (keys != nullptr) {
    if (auto held = keys->lock()) held_keys = **held;
  }
  return integrations::SlackClient::from_keychain_or_env(held_keys ? &*held_keys : nullptr);
}

bool automation_rule_posts_to_slack(db::Connection& conn) { return has_enabled_rules_of_type(conn, "slack_post"); }

}  // namespace

module::WorkTool slack_post_tool() {
  return {.action_type = "slack_post",
          .connected = [](const ActionHost& host) { return slack_post_client(host.keys).has_url(); },
          .run = [](const ActionHost& host, const ActionRequest& r) -> ActionResult {
            const integrations::SlackClient client = slack_post_client(host.keys);
            if (host.open) {
              auto conn = host.open();
              // An unreadable pattern never matches, as in the other posts.
              if (conn && integrations::title_is_sensitive(*conn, r.bundle.meeting.title)) {
                return std::unexpected(std::string(kSlackPostSensitive));
              }
            }
            auto prefix = parse_action_config_str(r.action.action_config, "prefix");
            const meetings::MeetingNotes notes =
                prefix ? prepend_prefix_to_notes(r.bundle.notes, *prefix) : r.bundle.notes;
            return wrote_unless_failed(client.post_meeting_summary(r.bundle.meta.title, r.bundle.meta.date, notes));
          },
          .takes_over = integrations::kSlackMessageTarget,
          .rules_enabled = automation_rule_posts_to_slack};
}

}  // namespace quil::automation
