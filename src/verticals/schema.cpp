#include "verticals/schema.hpp"

namespace quil::verticals {
namespace {

const std::string_view kVerticalsTables = R"SQL(
CREATE TABLE IF NOT EXISTS external_signal_cache (
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  signals_json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  PRIMARY KEY (vertical, topic)
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kVerticalsTables); }

}  // namespace quil::verticals
