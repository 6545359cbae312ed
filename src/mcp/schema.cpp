#include "mcp/schema.hpp"

#include <string>
#include <utility>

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

// The tables of other modules the copies are made from (constant
// identifiers: they are placed into the SQL text).
constexpr std::string_view kReaderCopiesSources[] = {"meetings", "entities", "entity_mentions", "users",
                                                     "action_items_tracker"};

std::string reader_copies_triggers(std::string_view table) {
  std::string sql;
  for (const auto& [suffix, event] : {std::pair{"ai", "INSERT"}, std::pair{"au", "UPDATE"}, std::pair{"ad", "DELETE"}}) {
    sql += "CREATE TRIGGER IF NOT EXISTS reader_copies_" + std::string(table) + "_" + suffix + " AFTER " + event +
           " ON " + std::string(table) +
           " BEGIN\n"
           "  INSERT OR REPLACE INTO reader_copies_version (id, version) VALUES (0, random());\n"
           "  DELETE FROM reader_copies;\n"
           "END;\n";
  }
  return sql;
}

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kReaderCopiesTables); !done) return done;
  for (const std::string_view table : kReaderCopiesSources) {
    if (auto done = conn.exec_batch(reader_copies_triggers(table)); !done) return done;
  }
  return {};
}

}  // namespace quil::mcp
