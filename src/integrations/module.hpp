// The outside integrations as the application assembles them
// (module/module.hpp): the commands of Notion, Slack, the notes e-mail,
// Google Drive and Sheets, Linear, HubSpot and Salesforce, the start-up
// steps that hand their follow-ups the running application, and the
// follow-up targets of a finished meeting (the Notion page and action-item
// rows, the Slack message, the notes e-mail and the Google Doc).
#pragma once

#include "module/module.hpp"

namespace quil::integrations {

module::Module descriptor();

}  // namespace quil::integrations
