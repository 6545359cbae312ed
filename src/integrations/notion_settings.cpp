#include "integrations/notion_settings.hpp"

#include <fmt/format.h>
#include <utility>

#include "db/preference_accessors.hpp"
#include "db/preference_rows.hpp"
#include "integrations/preference_accessors.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

auto notion_settings_log() { return util::logger("quil::integrations::notion"); }

std::string notion_settings_unquote(std::string value) {
  const size_t first = value.find_first_not_of('"');
  if (first == std::string::npos) return "";
  return value.substr(first, value.find_last_not_of('"') - first + 1);
}

// Both database rows go together, so a new connection or a disconnect
// never leaves a name without its id.
std::expected<void, std::string> notion_clear_database_rows(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error().message());
  for (std::string_view key : {kNotionDatabasePreference, kNotionDatabaseNamePreference}) {
    if (auto gone = db::delete_row(conn, key); !gone) return std::unexpected(gone.error().message());
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().message());
  return {};
}

}  // namespace

namespace cmd {

CommandResult notion_connect(db::DbState& state, const security::KeyManager& keys, std::string_view token,
                             NotionTransport transport) {
  const std::string trimmed(util::trim_white_space(token));
  if (trimmed.empty()) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, "Integration token cannot be empty", "empty_token"});
  }
  const NotionClient client = NotionClient::from_token(trimmed, std::move(transport));
  // Both requests come before anything is written: a refused token leaves
  // the earlier connection as it was.
  if (auto tested = client.test_connection(); !tested) return std::unexpected(tested.error());
  auto databases = client.list_databases();
  if (!databases) return std::unexpected(databases.error());
  if (auto stored = keys.set_key(kNotionTokenSecret, trimmed); !stored) return std::unexpected(stored.error());
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    if (auto cleared = notion_clear_database_rows(**held); !cleared) {
      return std::unexpected("Failed to clear notion prefs: " + cleared.error());
    }
  }
  notion_settings_log()->info("[Notion] Connected. {} databases available", databases->size());
  OrderedJson list = OrderedJson::array();
  for (const auto& d : *databases) list.push_back({{"id", d.id}, {"title", d.title}});
  return OrderedJson{{"databases", std::move(list)}};
}

CommandResult notion_test_connection(db::DbState& state, const NotionClientMaker& make_client) {
  NotionClient client;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    client = make_client(**held);
  }
  if (!client.token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Not connected to Notion"});
  if (auto tested = client.test_connection(); !tested) return std::unexpected(tested.error());
  return OrderedJson(nullptr);
}

CommandResult notion_status(db::DbState& state, const NotionClientMaker& make_client) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
  db::Connection& conn = **held;
  const NotionClient client = make_client(conn);
  std::optional<std::string> name;
  if (auto row = db::read_text_row(conn, kNotionDatabaseNamePreference); row && *row && **row) {
    name = notion_settings_unquote(std::move(***row));
  }
  return OrderedJson{{"connected", client.token.has_value()},
                     {"database_name", or_null(name)},
                     {"database_id", or_null(client.database_id)}};
}

CommandResult notion_disconnect(db::DbState& state, const security::KeyManager* keys) {
  // A missing entry or a failing secret store does not keep the database
  // choice: the user asked to be disconnected.
  if (keys != nullptr) (void)keys->delete_key(kNotionTokenSecret);
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    if (auto cleared = notion_clear_database_rows(**held); !cleared) {
      return std::unexpected("Failed to clear notion prefs: " + cleared.error());
    }
  }
  notion_settings_log()->info("[Notion] Disconnected");
  return OrderedJson(nullptr);
}

CommandResult notion_save_database(db::DbState& state, std::string_view database_id, std::string_view database_name) {
  const std::string id(util::trim_white_space(database_id));
  if (id.empty()) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, "Database ID cannot be empty", "empty_database"});
  }
  // The id becomes part of request paths (/databases/<id>); only a Notion id
  // is kept.
  if (!is_notion_id(id)) {
    return std::unexpected(
        CommandError{ErrorKind::InvalidInput, "Database ID is not a valid Notion ID", "invalid_database_id"});
  }
  const std::string name(util::trim_white_space(database_name));
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    db::Connection& conn = **held;
    if (auto saved = db::upsert_row(conn, kNotionDatabasePreference, id); !saved) {
      return std::unexpected("Failed to save notion_database_id: " + saved.error().message());
    }
    if (auto saved = db::upsert_row(conn, kNotionDatabaseNamePreference, name); !saved) {
      return std::unexpected("Failed to save notion_database_name: " + saved.error().message());
    }
  }
  notion_settings_log()->info("[Notion] Database saved: {} ({})", database_name, database_id);
  return OrderedJson(nullptr);
}

CommandResult notion_auto_post_action_items_get(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
  auto value = integrations::get_notion_auto_post_action_items(**held);
  if (!value) return std::unexpected(value.error());
  return OrderedJson(*value);
}

CommandResult notion_auto_post_action_items_set(db::DbState& state, bool value) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
  if (auto saved = integrations::set_notion_auto_post_action_items(**held, value); !saved) return std::unexpected(saved.error());
  return OrderedJson(nullptr);
}

}  // namespace cmd
}  // namespace quil::integrations
