#include "integrations/module.hpp"

#include "integrations/gdrive_commands.hpp"
#include "integrations/gdrive_module.hpp"
#include "integrations/google_sheets.hpp"
#include "integrations/hubspot.hpp"
#include "integrations/linear.hpp"
#include "integrations/notes_email_commands.hpp"
#include "integrations/notion_commands.hpp"
#include "integrations/notion_document_commands.hpp"
#include "integrations/notion_follow_ups.hpp"
#include "integrations/salesforce.hpp"
#include "integrations/slack_commands.hpp"
#include "integrations/slack_follow_ups.hpp"

namespace quil::integrations {
namespace {

// A finished meeting's targets of this module: its Notion page, Slack
// message, Google Doc, Notion rows and notes e-mail.
std::vector<module::FollowUpTarget> integrations_follow_ups() {
  std::vector<module::FollowUpTarget> targets = notion_follow_up_targets();
  for (module::FollowUpTarget& target : slack_and_mail_targets()) targets.push_back(target);
  targets.push_back(gdrive_export_target());
  return targets;
}

}  // namespace

module::Module descriptor() {
  return {.name = "integrations",
          .commands = {register_commands, linear::register_commands, hubspot::register_commands,
                       salesforce::register_commands, register_slack_commands, register_notes_email_commands,
                       register_gdrive_commands, register_sheets_commands, register_document_commands},
          .steps = {{"notion follow-ups", {"secret store", "field-encryption key"}, start_notion_follow_ups},
                    {"slack and mail follow-ups", {"field-encryption key"}, start_slack_and_mail},
                    {"Google Drive", {"field-encryption key"}, start_gdrive}},
          .settings = {kNotionDatabasePreference, kNotionDatabaseNamePreference, kNotionAutoPostPreference,
                       kGDriveFolderIdPreference, kGDriveFolderNamePreference, kGDriveTokenExpiryPreference,
                       "notes_email_enabled", "notes_email_recipients"},
          .follow_ups = integrations_follow_ups()};
}

}  // namespace quil::integrations
