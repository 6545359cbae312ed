#include "automation/notion_pages.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "automation/actions.hpp"
#include "integrations/notion_follow_ups.hpp"
#include "security/key_manager.hpp"

namespace quil::automation {

namespace {

class IntegrationsNotionPages final : public NotionMeetingPages {
 public:
  explicit IntegrationsNotionPages(integrations::NotionClient client) : client_(std::move(client)) {}

  bool connected() const override { return client_.configured(); }

  std::expected<std::string, CommandError> create_meeting_page(const MeetingMeta& meta,
                                                               const meetings::MeetingNotes& notes,
                                                               std::string_view markdown) const override {
    const integrations::MeetingMeta header{.title = meta.title,
                                           .date = meta.date,
                                           .participants = meta.participants,
                                           .project = meta.project,
                                           .duration_min = meta.duration_min};
    return client_.create_meeting_page(header, notes, markdown);
  }

 private:
  integrations::NotionClient client_;
};

bool automation_rule_posts_to_notion(db::Connection& conn) { return has_enabled_rules_of_type(conn, "notion_post"); }

}  // namespace

NotionClientHandle notion_pages_of(integrations::NotionClient client) {
  return std::make_shared<const IntegrationsNotionPages>(std::move(client));
}

NotionClientHandle notion_pages_on(db::Connection& conn, util::Guarded<security::KeyManager>* keys) {
  // A copy, so the secret store's lock is not held while Notion answers.
  std::optional<security::KeyManager> held_keys;
  if (keys != nullptr) {
    if (auto held = keys->lock()) held_keys = **held;
  }
  return notion_pages_of(integrations::NotionClient::from_keychain_or_env(conn, held_keys ? &*held_keys : nullptr));
}

module::WorkTool notion_post_tool() {
  return {.action_type = "notion_post",
          .takes_over = integrations::kNotionPageTarget,
          .rules_enabled = automation_rule_posts_to_notion};
}

}  // namespace quil::automation
