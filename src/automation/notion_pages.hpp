// The Notion pages of "notion_post", made by the integrations' Notion
// client, and the work tool entry that makes a "notion_post" rule take the
// default Notion page of a finished meeting over.
#pragma once

#include "automation/tools.hpp"
#include "integrations/notion.hpp"

namespace quil::automation {

// The client's pages; connected when it has a token and a database.
NotionClientHandle notion_pages_of(integrations::NotionClient client);

// The client built afresh from the secret store (through keys, which may be
// null: environment only) and conn.
NotionClientHandle notion_pages_on(db::Connection& conn, util::Guarded<security::KeyManager>* keys);

// "notion_post": automation's dispatch runs it with the run's client; an
// enabled rule takes the "notion_page" follow-up over.
module::WorkTool notion_post_tool();

}  // namespace quil::automation
