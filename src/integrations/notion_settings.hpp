// The Notion section of the settings: connect with an integration token,
// test it, report the state, disconnect, choose the database, and the
// switch that posts a finished meeting's action items on its own.
//
// The token lives in the secret store ("notion_integration_token"), the
// chosen database in the preference rows "notion_database_id" and
// "notion_database_name" (plain text); nothing is kept in memory, so every
// reader (NotionClient::from_keychain_or_env) sees a change at once.
//
// No command holds the shared connection's lock across a request to Notion.
// The token never appears in a result, an error or a log line. Errors:
//   "Integration token cannot be empty"   (nothing sent)
//   "Database ID cannot be empty", "Database ID is not a valid Notion ID"
//   "Not connected to Notion"             (test without a token)
//   "Notion search response missing 'results'"
//   "Failed to clear notion prefs: <db>", "Failed to save notion_database_id|name: <db>"
//   "Lock error: <lock>", the client's texts (notion.hpp) and the secret store's.
#pragma once

#include <string_view>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "util/json.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::integrations {

namespace cmd {

// Proves the token (GET /users/me), lists the databases, then stores the
// token and forgets the chosen database. {"databases": [{"id", "title"}]}.
// A failed request leaves the earlier token and choice as they were.
CommandResult notion_connect(db::DbState& state, const security::KeyManager& keys, std::string_view token,
                             NotionTransport transport);
// null when the stored token (or NOTION_INTEGRATION_TOKEN) is accepted.
CommandResult notion_test_connection(db::DbState& state, const NotionClientMaker& make_client);
// {"connected", "database_name", "database_id"}; fails only on the lock.
CommandResult notion_status(db::DbState& state, const NotionClientMaker& make_client);
// Removes the stored token (whatever the secret store answers) and the
// chosen database; the auto-post switch stays. null.
CommandResult notion_disconnect(db::DbState& state, const security::KeyManager* keys);
// Stores the chosen database (id and title, trimmed). null.
CommandResult notion_save_database(db::DbState& state, std::string_view database_id, std::string_view database_name);
CommandResult notion_auto_post_action_items_get(db::DbState& state);
CommandResult notion_auto_post_action_items_set(db::DbState& state, bool value);

}  // namespace cmd
}  // namespace quil::integrations
