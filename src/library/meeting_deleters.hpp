// Who removes which rows of a meeting deleted for good. Each table has one
// owner module holding its SQL, so the permanent deletion (trash.hpp) asks
// every owner to remove its rows of the meeting, on its one connection and
// inside its one transaction. The owners below this module are listed here;
// an owner above it (insights) adds its deleters at start-up, before the
// start-up purges run.
//
// Thread-safety: adding and listing are safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::library {

struct MeetingRowsDeleter {
  // The owner's table, as the log line names it ("delete: skipping <table>
  // for meeting <id>: <error>") and as the check that it exists looks it up.
  std::string_view table;
  // Created lazily or by its own module, so possibly missing in a given
  // file: skipped while absent, and a failure on it leaves only its rows
  // (logged) instead of rolling the deletion back.
  bool may_be_missing = false;
  // Removes the rows of the meeting; answers how many, or the store's error.
  db::Result<int64_t> (*remove)(db::Connection& conn, std::string_view meeting_id) = nullptr;
};

// Adds an owner's deleter after the ones already listed. A second deleter
// for a table already listed changes nothing, so a start-up step may run
// more than once.
void add_meeting_rows_deleter(const MeetingRowsDeleter& deleter);

// Every deleter in deletion order: the owners below this module, then the
// added ones in the order they were added.
std::vector<MeetingRowsDeleter> meeting_rows_deleters();

}  // namespace quil::library
