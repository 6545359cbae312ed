#include "mcp/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "action_items/item_views.hpp"
#include "db/preference_rows.hpp"
#include "search/search.hpp"
#include "search/search_rank.hpp"
#include "util/json.hpp"
#include "db/protected_text.hpp"
#include "mcp/entity_tools.hpp"
#include "mcp/meeting_tools.hpp"
#include "mcp/reader_copies.hpp"
#include "mcp/tools.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"

namespace quil::mcp {
namespace {

// Read-only alone: no write, no create, and no URI parsing, so no name can
// ask for another mode.
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

constexpr std::string_view kOptInKey = "mcp_enabled";

// The server's page cache. Its resident memory is meant to stay under
// 30 MB; the kept copies beside the connection (titles, the transcript
// index's lengths), a common word's ranking and the positions of a common
// phrase read from the index's pages share that with the cache, which is
// what pages read again cost, not what a first read costs.
constexpr std::string_view kCacheSize = "PRAGMA cache_size = -6000";  // KiB

const char* utf8_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && util::is_valid_utf8(value) ? value : nullptr;
}

// Joins like a path join: no separator is added after a base that already
// ends in one, and an empty base leaves the rest relative.
std::string join(std::string base, std::string_view rest) {
  if (!base.empty() && base.back() != '/') base += '/';
  return base + std::string(rest);
}

std::string open_error_text(const std::string& path, std::string_view why) {
  return fmt::format("failed to open quil.db read-only at {}: {}", path, why);
}

// What makes a file at the store's path no store to open: SQLite would wait
// forever on a FIFO for a writer, and an empty file reads as a store
// without tables rather than as the damage it is.
const char* store_file_problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size == 0) return "the file is empty";
  return nullptr;
}

// Result codes that say the file itself is unreadable (cut short, damaged,
// failing), as opposed to a store that simply lacks what was asked for.
bool is_store_damage(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// SQLite's lock bytes in the database file: the pending byte, the reserved
// byte and the 510 bytes of the shared range after them.
constexpr off_t kLockBytesAt = 0x40000000;
constexpr off_t kLockBytesLength = 2 + 510;

// A read-only connection cannot remove the -wal and -shm files it made when
// it closes, as SQLite's last writer would. Removes them once nobody else
// has the store open: every open connection in write-ahead mode holds a
// shared lock on the database, so taking the whole lock range for writing
// succeeds only when none is left, and holding it keeps new ones out while
// the files go. A log that holds anything is left alone.
void remove_side_files(const std::string& path, bool wal, bool shm) {
  if (!wal && !shm) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // for the lock only: nothing is written
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBytesAt;
  lock.l_len = kLockBytesLength;
  if (::fcntl(fd, F_SETLK, &lock) == 0) {
    struct stat log {};
    const std::string log_path = path + "-wal";
    const bool log_empty = ::lstat(log_path.c_str(), &log) != 0 || (S_ISREG(log.st_mode) && log.st_size == 0);
    if (log_empty) {
      if (wal) ::unlink(log_path.c_str());
      if (shm) ::unlink((path + "-shm").c_str());
    }
  }
  ::close(fd);  // lets the lock go
}

// As long as every connection to the store waits for a lock (db::Connection).
constexpr int kStoreBusyWaitMs = 5000;

// The warm-up's steps, one short piece of work each, in this order
// (kWarmUpSteps): what a host's first question is likeliest to need and
// costs least to ready comes first, so a question that comes while the
// rest is still read finds it done.
enum class StepKind {
  OptIn,           // the opt-in, opening the store and parsing its schema
  Call,            // one tool called once, with arguments that find nothing
  CallOnCopy,      // the same for a task tool, only while the task copy is current (cheap then)
  Read,            // one index or table read whole into the page cache
  SegmentLengths,  // the transcript search's document lengths
  PlainSegments,   // the transcript search's count of plain segments
  TitleCopy,       // the meeting search's title copy (keep_title_copy)
  EntityCopy,      // the meetings of the people and companies searches list first
  ItemCopy,        // the task list's search copy (action_items::keep_item_copy)
  Heap,            // free heap touched for the replies
  Code,            // the program's and its libraries' code mapped in
  EntityReads,     // the statements a person or company search reads its hits with (ready_entity_reads)
  StoredCopies,    // the copies the application keeps in the store, where current (restore_reader_copies)
};
struct Step {
  StepKind kind;
  std::string_view what = {};  // Call: the tool; Read: the statement
};

// The calls: a tool's first call otherwise compiles its statements and runs
// its code for the first time in the process. Those that cost little on a
// store not yet read come first; the task list's come after its copy:
// without it they read every item (tens of milliseconds on a large store).
// The meeting search is readied by its lengths and copy alone: asked for a
// text no store holds, it reads far more than a first question makes it
// read (half a second on 1,000,000 segments).
constexpr std::string_view kNothingToFind = "quil-mcp-warm-up";
const nlohmann::json& warm_up_arguments(std::string_view tool) {
  static const std::unordered_map<std::string_view, nlohmann::json> arguments = {
      {"get_meeting_notes", {{"meeting_id", kNothingToFind}}},
      {"get_transcript", {{"meeting_id", kNothingToFind}}},
      {"list_recent_meetings", {{"days", 1}}},
      {"search_calendar", {{"query", kNothingToFind}, {"days", 1}}},
      {"find_profiles", {{"query", kNothingToFind}}},
      {"find_companies", {{"query", kNothingToFind}}},
      {"search_action_items", {{"query", kNothingToFind}, {"limit", 1}}},
      {"list_action_items", {{"assignee", kNothingToFind}}},
  };
  return arguments.at(tool);
}

// The order: first what a question sent soon after initialize is answered
// would otherwise pay for, several times what the same question costs
// warm, and what costs little to ready: the code's pages mapped (a first
// request faults in each page of code it runs for the first time), free
// heap (a first request faults in every page of its rows and replies, and
// so would the copies' reads), the copies the application keeps in the
// store where they are current (the searches of titles, people, companies
// and tasks otherwise read the whole store for them), the transcript
// search's document lengths (which a connection's first ranked search
// reads otherwise: a block per 1,024 segments where the application keeps
// them in the file, all of them where it does not yet; 3 ms on 1,000,000
// segments), free heap again for what those took, then the calls that cost
// little on a store not yet read (the task tools' too where their copy was
// taken from the store) and the statements those that find nothing never
// reach (a person's or company's meetings), the smallest tools' calls last,
// so that their paths are the freshest in the processor's caches when the
// reply goes. All of them run after initialize is answered, once no
// request is under way.
//
// Then the search's count of plain segments, which its first
// two-character search reads otherwise (10 ms on 1,000,000 segments, too
// long for a host's first question to wait for); the copies that a search would
// otherwise make on the request path where the store kept none current,
// and the calls that need one.
//
// Then the reads, after the copies, whose own reads would push them out of
// the page cache: each statement reads one structure that the tools visit
// all over (rather than in one short range), whole. The cache drops the
// pages used longest ago first, so the most used come last, and together
// they stay well inside the cache, leaving room for what a call reads
// besides. INDEXED BY names the index to read; a file without it (an older
// store) makes the statement fail, and the step is skipped. Last, free heap
// again, for the replies: the copies took some of what the first touched.
constexpr std::array kSteps = {
    Step{StepKind::OptIn},
    Step{StepKind::Code},
    Step{StepKind::Heap},
    Step{StepKind::StoredCopies},
    Step{StepKind::SegmentLengths},
    Step{StepKind::Heap},
    Step{StepKind::Call, "find_profiles"},
    Step{StepKind::Call, "find_companies"},
    Step{StepKind::EntityReads},
    Step{StepKind::CallOnCopy, "search_action_items"},
    Step{StepKind::CallOnCopy, "list_action_items"},
    Step{StepKind::Call, "search_calendar"},
    Step{StepKind::Call, "get_transcript"},
    Step{StepKind::Call, "get_meeting_notes"},
    Step{StepKind::Call, "list_recent_meetings"},
    Step{StepKind::PlainSegments},
    Step{StepKind::TitleCopy},
    Step{StepKind::EntityCopy},
    Step{StepKind::ItemCopy},
    Step{StepKind::Call, "search_action_items"},
    Step{StepKind::Call, "list_action_items"},
    Step{StepKind::Read, "SELECT count(start_at) FROM calendar_events_cache"},
    Step{StepKind::Read, "SELECT count(*) FROM meetings INDEXED BY idx_meetings_recent"},
    // meetings by id, as the task list's joins find them
    Step{StepKind::Read, "SELECT count(id) FROM meetings INDEXED BY sqlite_autoindex_meetings_1"},
    Step{StepKind::Read, "SELECT count(id) FROM meetings INDEXED BY idx_meetings_title WHERE title IS title"},
    Step{StepKind::Read, "SELECT count(deadline) FROM action_items_tracker INDEXED BY idx_action_items_order"},
    // the mentions in trashed meetings, which every person or company search leaves out
    Step{StepKind::Read,
         "SELECT count(em.entity_id) FROM meetings m CROSS JOIN entity_mentions em ON em.meeting_id = m.id\n"
         "WHERE m.deleted_at IS NOT NULL"},
    // meeting summaries: every meeting a hit or listing names
    Step{StepKind::Read, "SELECT count(attendee_emails) FROM meetings WHERE id IS id"},
    Step{StepKind::Heap},
};
constexpr size_t kWarmUpSteps = kSteps.size();
// Once every step is done, after each request and idle spell: the copies
// kept beside the connection made anew where the application changed the
// store meanwhile (a check of the file's version where it did not).
constexpr size_t kKeepCurrentStep = kWarmUpSteps;

// A first request's replies, rows and pages fault in a few megabytes of
// fresh heap, page by page, which costs it several times what the same
// request costs warm. Taking that much from the heap once and giving it
// back leaves it touched and kept (quil-mcp keeps up to 16 MB of free heap
// and shares one heap among its threads, so this thread's pages serve the
// requests), in pieces below the size that would be mapped apart, and
// small enough that a request that comes meanwhile waits for one piece at
// most. (It never runs beside a request: faulting in pages while another
// thread of the process does, or grows the heap, slows that thread down
// many times over what the touching saves.) The copies the earlier steps
// keep (the titles' about 0.4 MB on 10,000 meetings) have touched heap of
// their own, which counts against the server's resident memory as this
// does.
constexpr size_t kTouchedHeapBytes = 3584 << 10;
constexpr size_t kTouchedHeapPiece = 64 << 10;
constexpr size_t kPageBytes = 4096;

// Faults the piece's pages in: in one call where the system can (a fault
// a page costs several microseconds on some machines), else page by page.
void touch_piece(char* piece, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(piece);
  const uintptr_t first = (start + kPageBytes - 1) & ~uintptr_t{kPageBytes - 1};
  const uintptr_t end = (start + bytes) & ~uintptr_t{kPageBytes - 1};
  if (end > first && ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
  for (size_t at = 0; at < bytes; at += kPageBytes) static_cast<volatile char*>(piece)[at] = 0;
}

// Ends early, keeping what it touched, once stop() answers true.
void touch_free_heap(const std::function<bool()>& stop) {
  std::vector<char*> pieces;
  pieces.reserve(kTouchedHeapBytes / kTouchedHeapPiece);
  for (size_t i = 0; i < kTouchedHeapBytes / kTouchedHeapPiece && !stop(); ++i) {
    auto* piece = static_cast<char*>(std::malloc(kTouchedHeapPiece));
    if (piece == nullptr) break;
    touch_piece(piece, kTouchedHeapPiece);
    pieces.push_back(piece);
  }
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) std::free(*piece);
}

// The libraries whose code the tools run beside the program's own; the
// others' (the C library's, which start-up ran through already, or the
// cryptography's, which only an encrypted store needs) stay mapped on
// first use, so they do not count against the server's resident memory.
constexpr std::array<std::string_view, 3> kToolLibraries = {"libsqlite3.so", "libstdc++.so", "libfmt.so"};

bool maps_tool_code(std::string_view file, std::string_view program) {
  if (file == program) return true;
  const std::string_view name = file.substr(file.rfind('/') + 1);
  return std::ranges::any_of(kToolLibraries, [&](std::string_view library) { return name.starts_with(library); });
}

// Maps in the pages of the program's code and its tool libraries' (all in
// the system's file cache by now), in one call each, so that no request
// faults them in one by one. A system without the call maps them as
// before, on first use.
void map_in_code() {
  std::error_code ec;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // "start-end perms offset dev inode path": code is mapped r-xp from a file.
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    if (!(fields >> range >> perms >> offset >> device >> inode >> file) || perms != "r-xp" ||
        !maps_tool_code(file, program)) {
      continue;
    }
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const uintptr_t start = std::strtoull(range.c_str(), nullptr, 16);
    const uintptr_t end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
}

// Makes the kept copies anew where the store changed since they were made.
void keep_copies_current(db::Connection& conn, const std::atomic<bool>& stop) {
  // A server switched off since reads nothing more.
  if (!read_opt_in(conn).value_or(false)) return;
  action_items::keep_item_copy(conn);
  // A pause that came during the first copy stops here: its interrupt
  // does not outlast the statement it ended.
  if (!stop) keep_title_copy(conn);
  if (!stop) keep_entity_copy(conn, kEntitiesKept);
  if (!stop) (void)search::count_plain_segments(conn);
}

// One step that reads the store: whether the store is to be read no further.
bool read_step(db::Connection& conn, const Step& step) {
  switch (step.kind) {
    case StepKind::OptIn: {
      // Parses the schema too. A store that is switched off (or
      // unreadable) is read no further.
      auto enabled = read_opt_in(conn);
      return !enabled || !*enabled;
    }
    case StepKind::CallOnCopy:
      // Without the copy taken from the store the call would read every
      // item: it comes again once the copy is made (below).
      if (!action_items::item_copy_current(conn)) break;
      [[fallthrough]];
    case StepKind::Call:
      // On the kept connection, as a request would call it; the answer goes unread.
      (void)call_tool(conn, nlohmann::json{{"name", step.what}, {"arguments", warm_up_arguments(step.what)}});
      break;
    case StepKind::Read:
      if (auto stmt = conn.prepare(step.what)) (void)stmt->step();
      break;
    case StepKind::SegmentLengths:
      // Cut short, the copy is read whole by the next search (or this step again).
      (void)search::load_segment_lengths(conn);
      break;
    case StepKind::PlainSegments: (void)search::count_plain_segments(conn); break;
    case StepKind::EntityReads: ready_entity_reads(conn); break;
    case StepKind::StoredCopies: (void)restore_reader_copies(conn); break;
    case StepKind::TitleCopy: keep_title_copy(conn); break;
    case StepKind::EntityCopy: keep_entity_copy(conn, kEntitiesKept); break;
    case StepKind::ItemCopy: action_items::keep_item_copy(conn); break;
    case StepKind::Heap:
    case StepKind::Code: break;  // read nothing (warm_up_step)
  }
  return false;
}

// One step of the warm-up (kSteps[step], or kKeepCurrentStep): nothing when
// stop was set (the step is done again later), otherwise whether the store
// is to be read no further.
std::optional<bool> warm_up_step(Store& store, size_t step, const std::atomic<bool>& stop,
                                 std::atomic<sqlite3*>& reading) {
  if (step < kWarmUpSteps && kSteps[step].kind == StepKind::Code) {
    map_in_code();
    return false;
  }
  if (step < kWarmUpSteps && kSteps[step].kind == StepKind::Heap) {
    touch_free_heap([&] { return stop.load(); });
    if (stop) return std::nullopt;
    return false;
  }
  auto conn = store.connection();
  if (!conn) return true;  // no store to ready; a request will say why
  sqlite3* db = conn->get().raw();
  reading = db;
  if (stop) {
    reading = nullptr;
    return std::nullopt;
  }
  // Never waits for a writer's lock (an interrupt would not end the wait):
  // a step that finds the store busy is skipped (the opt-in's ends the
  // warm-up), and requests wait as usual.
  sqlite3_busy_timeout(db, 0);
  bool read_no_further = false;
  if (step == kKeepCurrentStep) {
    keep_copies_current(conn->get(), stop);
  } else {
    read_no_further = read_step(conn->get(), kSteps[step]);
  }
  sqlite3_busy_timeout(db, kStoreBusyWaitMs);
  store.end_request();
  reading = nullptr;
  if (stop) return std::nullopt;  // maybe interrupted
  return read_no_further;
}

}  // namespace

std::string resolve_db_path() {
  if (const char* explicit_path = utf8_env("QUIL_MCP_DB_PATH")) return explicit_path;
  const char* xdg = utf8_env("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return join(xdg, "com.quil.desktop/quil.db");
  const char* home = utf8_env("HOME");
  return join(home != nullptr ? home : ".", ".local/share/com.quil.desktop/quil.db");
}

std::expected<db::Connection, std::string> open_db_readonly(const std::string& path) {
  auto open_error = [&](const db::DbError& error) { return std::unexpected(open_error_text(path, error.message())); };
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    if (const char* problem = store_file_problem(st)) return std::unexpected(open_error_text(path, problem));
  }
  auto conn = db::Connection::open(path, kOpenFlags);
  if (!conn) return open_error(conn.error());
  // SQLite reads the file only at the first statement; reading its header
  // now tells a database from any other file before the caller relies on it.
  auto header = conn->prepare("PRAGMA schema_version");
  if (!header) return open_error(header.error());
  if (auto read = header->step(); !read) return open_error(read.error());
  return std::move(*conn);
}

std::expected<bool, std::string> read_opt_in(db::Connection& conn) {
  // The one row alone: every request asks, and decoding the whole record
  // would cost far more than the answer. A value of another kind reads as
  // the record reads it, as the default (off).
  auto stored = db::read_row(conn, kOptInKey);
  if (stored) {
    if (!*stored) return false;
    auto value = util::parse_json(**stored);
    return value && value->is_boolean() && value->get<bool>();
  }
  if (is_store_damage(sqlite3_extended_errcode(conn.raw()))) {
    return std::unexpected(std::string("quil.db cannot be read: ") + sqlite3_errmsg(conn.raw()));
  }
  return false;
}

bool mcp_enabled(db::Connection& conn) { return read_opt_in(conn).value_or(false); }

bool has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare_cached(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return false;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row || !*row) return false;
    auto name = (*stmt)->required_text(1);
    if (name && *name == column) return true;
  }
}

TrashedMeetings::TrashedMeetings(db::Connection& conn)
    : conn_(conn), has_trash_(has_column(conn, "meetings", "deleted_at")) {}

bool TrashedMeetings::contains(const std::string& meeting_id) {
  if (!has_trash_) return false;
  if (auto known = known_.find(meeting_id); known != known_.end()) return known->second;
  bool trashed = true;
  if (auto stmt = conn_.prepare_cached("SELECT deleted_at IS NOT NULL FROM meetings WHERE id = ?1")) {
    (*stmt)->bind(1, meeting_id);
    auto row = (*stmt)->step();
    if (row) trashed = *row && (*stmt)->column_int(0) != 0;
    (*stmt)->reset();
  }
  known_.emplace(meeting_id, trashed);
  return trashed;
}

Store::Store(std::string path, std::shared_ptr<pal::SecretStore> secret_store)
    : path_(std::move(path)), secret_store_(std::move(secret_store)) {}

Store::~Store() { close_kept(); }

void Store::close_kept() {
  if (!kept_) return;
  kept_.reset();
  remove_side_files(path_, made_wal_, made_shm_);
  made_wal_ = made_shm_ = false;
}

std::expected<db::Connection, std::string> Store::open() {
  auto conn = open_db_readonly(path_);
  if (conn && db::encryption_switched_on(*conn)) attach_key(*conn);
  return conn;
}

std::expected<std::reference_wrapper<db::Connection>, std::string> Store::connection() {
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  const std::pair<uint64_t, uint64_t> file{st.st_dev, st.st_ino};
  if (kept_ && (!exists || file != kept_file_)) close_kept();  // the file went or was replaced
  // A file cut short by anything but SQLite leaves nothing in SQLite's log
  // to tell of it, and the kept page cache would go on answering from pages
  // the file no longer holds: a smaller file is read afresh.
  if (kept_ && st.st_size < kept_size_) close_kept();
  kept_size_ = exists ? st.st_size : 0;
  if (const char* problem = exists ? store_file_problem(st) : nullptr) {
    close_kept();
    return std::unexpected(open_error_text(path_, problem));
  }
  if (!kept_) {
    const bool had_wal = file_exists(path_ + "-wal");
    const bool had_shm = file_exists(path_ + "-shm");
    auto opened = open();
    if (!opened) {
      // A store that cannot be read is left as it was found: the failed
      // connection is closed by now, and what it made beside the file goes.
      remove_side_files(path_, !had_wal && file_exists(path_ + "-wal"), !had_shm && file_exists(path_ + "-shm"));
      return std::unexpected(opened.error());
    }
    made_wal_ = !had_wal && file_exists(path_ + "-wal");
    made_shm_ = !had_shm && file_exists(path_ + "-shm");
    // A larger page cache than SQLite's 2 MB default holds the pages that
    // the tools touch across a large library.
    (void)opened->exec_batch(kCacheSize);
    // A kept statement with a LIKE on a bound pattern would otherwise be
    // compiled again whenever the pattern changes, in case an index could
    // serve the new one; none can here, so each is compiled once.
    (void)sqlite3_db_config(opened->raw(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    kept_ = std::move(*opened);
    kept_file_ = file;
  } else if (kept_->field_key() == nullptr && db::encryption_switched_on(*kept_)) {
    attach_key(*kept_);
  }
  return std::ref(*kept_);
}

void Store::end_request() {
  if (!kept_) return;
  sqlite3* db = kept_->raw();
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
    sqlite3_reset(stmt);
  }
  if (kept_->in_transaction()) close_kept();  // nothing here opens one; never keep it open
}

void Store::attach_key(db::Connection& conn) {
  load_key_if_missing();
  (void)security::attach_field_key(key_, conn);  // nothing to attach while no key is held
}

void Store::load_key_if_missing() {
  auto held = key_.lock();
  if (!held || (*held)->key != nullptr) return;
  auto loaded = security::load_key_from_secret_store(secret_store_);
  if (!loaded) {
    util::logger("quil::mcp")->warn("field encryption is on but its key could not be loaded: {}", loaded.error());
  } else if (!*loaded) {
    util::logger("quil::mcp")->warn("field encryption is on but the secret store holds no key");
  } else {
    (*held)->key = std::make_shared<const db::EncryptionKey>(std::move(**loaded));
  }
}

StoreWarmUp::StoreWarmUp(Store& store) : store_(store) {}

StoreWarmUp::~StoreWarmUp() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  pause();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StoreWarmUp::done() const {
  std::lock_guard lock(mutex_);
  return next_step_ >= kWarmUpSteps;
}

void StoreWarmUp::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // The first step is due at once: the server has just answered.
    resumed_at_ = std::chrono::steady_clock::now() - kWarmUpStepIdle;
  }
  thread_ = std::thread([this] {
    util::name_this_thread("quil-mcp-warm");
    run();
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

void StoreWarmUp::wait_until_done() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  changed_.wait(lock, [this] { return next_step_ >= kWarmUpSteps || ended_; });
}

void StoreWarmUp::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    stop_ = false;
    refresh_due_ = true;
    resumed_at_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void StoreWarmUp::pause() {
  std::unique_lock lock(mutex_);
  paused_ = true;
  stop_ = true;
  if (!stepping_) return;
  // The step publishes its connection before it checks stop_, and stop_ is
  // set here before looking: either the step sees stop_ and reads nothing,
  // or its read is interrupted here. An interrupt that lands after the read
  // ended touches nothing: the next statement on the connection starts
  // with none running and clears it.
  if (sqlite3* db = reading_.load()) sqlite3_interrupt(db);
  changed_.wait(lock, [this] { return !stepping_; });
}

bool StoreWarmUp::due() const { return next_step_ < kWarmUpSteps || (keep_current_ && refresh_due_); }

std::chrono::steady_clock::time_point StoreWarmUp::due_at() const {
  return resumed_at_ + (next_step_ < kWarmUpSteps && !cut_short_ ? kWarmUpStepIdle : kWarmUpIdle);
}

bool StoreWarmUp::idle_and_due(std::chrono::steady_clock::time_point now) const {
  return !paused_ && due() && now >= due_at();
}

void StoreWarmUp::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!quit_ && (due() || keep_current_) && !idle_and_due(std::chrono::steady_clock::now())) {
      if (paused_ || !due()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, due_at());
      }
    }
    if (quit_ || !due()) return;
    stepping_ = true;
    const size_t step = next_step_ < kWarmUpSteps ? next_step_ : kKeepCurrentStep;
    lock.unlock();
    const std::optional<bool> finished = warm_up_step(store_, step, stop_, reading_);
    lock.lock();
    stepping_ = false;
    cut_short_ = !finished;
    if (finished && step == kKeepCurrentStep) {
      refresh_due_ = false;
    } else if (finished) {
      next_step_ = *finished ? kWarmUpSteps : step + 1;
      keep_current_ = !*finished && next_step_ == kWarmUpSteps;
    }
    changed_.notify_all();
  }
}

}  // namespace quil::mcp
