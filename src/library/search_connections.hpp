// The connection transcript searches run on, beside the shared one.
//
// A search over a large library reads for a long time; on the shared
// connection every store command waited behind it. Searches hold this one
// instead (db::ReadConnection: opened on first use, kept open, the field
// key of the moment before each search), so its text filter and copy of
// the index's lengths stay warm between searches.
//
// Thread-safety: one search at a time holds the connection.
#pragma once

#include "db/read_connection.hpp"

namespace quil::library {

class SearchConnections : public db::ReadConnection {
 public:
  using db::ReadConnection::ReadConnection;

  // Takes over the text filter and the index lengths read on `built_on`,
  // another connection to the same file, so the first search does not read
  // them again. Error: the open error.
  std::expected<void, std::string> take_over(db::Connection& built_on);
};

}  // namespace quil::library
