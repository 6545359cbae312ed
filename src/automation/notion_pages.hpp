// The Notion pages of "notion_post", made by the integrations' Notion
// client, and the start-up wiring between automation and the Notion
// follow-ups: the page connector, and the check that keeps the default
// export of a ready meeting from posting a page a rule posts already.
#pragma once

#include "automation/tools.hpp"
#include "integrations/notion.hpp"

namespace quil::automation {

// The client's pages; connected when it has a token and a database.
NotionClientHandle notion_pages_of(integrations::NotionClient client);

// Registers the connector (each run builds its client afresh from the
// secret store, through keys, which may be null, and the run's connection)
// and sets the Notion follow-ups' rule check to "an enabled rule posts to
// Notion".
void connect_notion(util::Guarded<security::KeyManager>* keys);

}  // namespace quil::automation
