// The copies quil-mcp keeps beside its connection (the meeting titles, the
// people's and companies' meetings, the task texts), kept in the store
// itself too (mcp/schema.cpp), so that a server's first question
// finds them made: the application writes them once its writes settle, and
// the server reads those made at the store's current copy and schema
// versions before it answers initialize. Making them reads the whole store
// (tens of milliseconds on 10,000 meetings); reading them, a few blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::mcp {

// The store's copy version and schema version as a reader sees them in
// its snapshot; nullopt for a store without reader_copies_version.
struct ReaderCopiesVersion {
  int64_t copies = 0;
  int64_t schema = 0;
  bool operator==(const ReaderCopiesVersion&) const = default;
};
db::Result<std::optional<ReaderCopiesVersion>> reader_copies_version(db::Connection& conn);

// Makes the copies from the store at path (a read-only connection of its
// own, one snapshot) and writes them through writer (a connection that can
// write, outside a transaction), replacing those kept, unless the kept ones
// are current, none could be made, or the store changed since the copies
// were read (nothing is written then: the next call makes them again). True
// when it wrote them.
// Errors: the store cannot be read or written.
std::expected<bool, std::string> store_reader_copies(const std::string& path, db::Connection& writer);

// When the application writes them: once a check sees the store at the
// copy version the check before it saw (it has settled: a recording's
// stream of writes does not make them anew every time), or at the first
// check, and the kept ones are not current. Only while the user has the
// server switched on: nothing else reads them. One per thread.
class ReaderCopiesKeeper {
 public:
  enum class Outcome { Off, NoCopies, Unsettled, Current, Written, Failed };
  // One check through writer (a connection that can write, outside a
  // transaction); failures are logged.
  Outcome check(const std::string& path, db::Connection& writer);

 private:
  std::optional<ReaderCopiesVersion> last_seen_;
  // The version it last wrote them at: a copy that cannot be made (a store
  // without the task list, say) is not tried again until the store changes.
  std::optional<ReaderCopiesVersion> written_at_;
  bool first_ = true;
};

// Makes those kept in the store that are current the connection's own (a
// connection that never writes), in one snapshot; how many it took. A store
// without them, a copy of another build or one cut short is skipped: the
// server makes that copy itself later.
size_t restore_reader_copies(db::Connection& conn);

// The same for the one copy a tool's answer reads (the titles for
// search_meetings, the people's and companies' meetings for find_profiles
// and find_companies, the task texts for search_action_items), read in the
// caller's snapshot, unless the connection took it at the store's current
// copy version already (or found none there): a first question reads one
// blob instead of the whole store, and a later one a version number. True
// when it took the copy now.
bool take_reader_copy_for(db::Connection& conn, std::string_view tool);

}  // namespace quil::mcp
