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
#include "meetings/record_events.hpp"

namespace quil::integrations {
namespace {

// A finished meeting's steps of this module: its Notion page, Slack
// message, Google Doc, Notion rows and notes e-mail.
void listen(meetings::RecordEvents&) {
  register_notion_follow_ups();
  register_slack_and_mail();
  register_gdrive_export();
}

}  // namespace

module::Module descriptor() {
  return {.name = "integrations",
          .commands = {register_commands, linear::register_commands, hubspot::register_commands,
                       salesforce::register_commands, register_slack_commands, register_notes_email_commands,
                       register_gdrive_commands, register_sheets_commands, register_document_commands},
          .steps = {{"notion follow-ups", 470, start_notion_follow_ups},
                    {"slack and mail follow-ups", 471, start_slack_and_mail},
                    {"Google Drive", 477, start_gdrive}},
          .settings = {kNotionDatabasePreference, kNotionDatabaseNamePreference, kNotionAutoPostPreference,
                       kGDriveFolderIdPreference, kGDriveFolderNamePreference, kGDriveTokenExpiryPreference},
          .listen = listen};
}

}  // namespace quil::integrations
