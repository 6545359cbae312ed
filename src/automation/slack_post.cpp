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

void connect_slack(util::Guarded<security::KeyManager>* keys, StoreOpener open) {
  register_action_tool(
      "slack_post",
      ActionTool{.connected = [keys] { return slack_post_client(keys).has_url(); },
                 .run = [keys, open](const ActionRequest& r) -> ActionResult {
                   const integrations::SlackClient client = slack_post_client(keys);
                   if (open) {
                     auto conn = open();
                     // An unreadable pattern never matches, as in the other posts.
                     if (conn && integrations::title_is_sensitive(*conn, r.bundle.meeting.title)) {
                       return std::unexpected(std::string(kSlackPostSensitive));
                     }
                   }
                   auto prefix = parse_action_config_str(r.action.action_config, "prefix");
                   const meetings::MeetingNotes notes =
                       prefix ? prepend_prefix_to_notes(r.bundle.notes, *prefix) : r.bundle.notes;
                   return wrote_unless_failed(client.post_meeting_summary(r.bundle.meta.title, r.bundle.meta.date, notes));
                 }});
  integrations::set_slack_post_rules_check(&automation_rule_posts_to_slack);
}

}  // namespace quil::automation
