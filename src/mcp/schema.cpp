#include "mcp/schema.hpp"

#include <string>
#include <string_view>

namespace quil::mcp {
namespace {

// Copies that a reader which only reads the file (quil-mcp) would otherwise
// make from the whole store at its first question (the meeting titles, the
// people's and companies' meetings, the task texts), written by the
// application once its writes settle, each with the store's copy version
// and schema version it was made at. The copy version is a random number
// that the triggers below draw anew on every change of a table those copies
// are made from; the same change empties reader_copies, so no copy outlives
// what it was made from in the file (field encryption's rewrite of the rows
// included).
const std::string_view kReaderCopiesTables = R"SQL(
CREATE TABLE IF NOT EXISTS reader_copies_version (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS reader_copies (
  name TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  schema_version INTEGER NOT NULL,
  data BLOB NOT NULL
);
)SQL";

// The triggers on the tables of other modules the copies are made from (the
// meetings, the people and companies and their mentions, the user's
// profile, the task list), one for each change. Each names its table in
// full, so the table-owner check sees what this module writes on them.
constexpr std::string_view kReaderCopiesTriggerHeads[] = {
    "CREATE TRIGGER IF NOT EXISTS reader_copies_meetings_ai AFTER INSERT ON meetings",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_meetings_au AFTER UPDATE ON meetings",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_meetings_ad AFTER DELETE ON meetings",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_entities_ai AFTER INSERT ON entities",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_entities_au AFTER UPDATE ON entities",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_entities_ad AFTER DELETE ON entities",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_entity_mentions_ai AFTER INSERT ON entity_mentions",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_entity_mentions_au AFTER UPDATE ON entity_mentions",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_entity_mentions_ad AFTER DELETE ON entity_mentions",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_users_ai AFTER INSERT ON users",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_users_au AFTER UPDATE ON users",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_users_ad AFTER DELETE ON users",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_action_items_tracker_ai AFTER INSERT ON action_items_tracker",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_action_items_tracker_au AFTER UPDATE ON action_items_tracker",
    "CREATE TRIGGER IF NOT EXISTS reader_copies_action_items_tracker_ad AFTER DELETE ON action_items_tracker",
};
constexpr std::string_view kReaderCopiesTriggerBody =
    " BEGIN\n"
    "  INSERT OR REPLACE INTO reader_copies_version (id, version) VALUES (0, random());\n"
    "  DELETE FROM reader_copies;\n"
    "END;\n";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kReaderCopiesTables); !done) return done;
  for (const std::string_view head : kReaderCopiesTriggerHeads) {
    if (auto done = conn.exec_batch(std::string(head) + std::string(kReaderCopiesTriggerBody)); !done) return done;
  }
  return {};
}

}  // namespace quil::mcp
