#include "db/sqlite.hpp"
#include "db/lock_waits.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quil::db {

static_assert(Connection::kDefaultFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(Connection::kReadOnlyFlags == (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The statements of this process that wait for another connection's lock,
// a signal each time one of them stops waiting, and one each time a
// connection of this process ends its transaction while some wait.
struct LockWaits {
  std::mutex mutex;
  std::condition_variable_any ended;
  std::condition_variable let_go;
  int waiting = 0;
  uint64_t let_go_count = 0;
  std::atomic<int> waiting_now{0};  // waiting, readable without the mutex
};
LockWaits& lock_waits() {
  static LockWaits waits;
  return waits;
}
// Whether this thread's statement under way is counted among them.
thread_local bool t_counted_wait = false;

void begin_lock_wait() {
  if (t_counted_wait) return;
  LockWaits& waits = lock_waits();
  std::lock_guard held(waits.mutex);
  ++waits.waiting;
  waits.waiting_now.store(waits.waiting, std::memory_order_relaxed);
  t_counted_wait = true;
}

// The platform's default file layer with one change: its sleep, which
// SQLite calls only while a statement waits (the busy handler's steps
// while another connection holds a lock, the write-ahead log's short
// retries), first counts this thread's statement as waiting, and ends
// early once a connection of this process ends its transaction, so a
// statement waiting behind this process's own writer tries again at once
// instead of at the end of a busy-handler step (which grow to 100 ms).
// The connections' busy handler (busy_wait) keeps SQLite's steps and
// measures its timeout in real time.
sqlite3_vfs* g_platform_files = nullptr;
sqlite3_vfs g_counting_files;

int sleep_counted(sqlite3_vfs*, int micros) {
  begin_lock_wait();
  LockWaits& waits = lock_waits();
  std::unique_lock held(waits.mutex);
  const uint64_t seen = waits.let_go_count;
  waits.let_go.wait_for(held, std::chrono::microseconds(micros), [&] { return waits.let_go_count != seen; });
  return micros;
}

// The busy handler of every connection: a statement waits for another
// connection's lock up to kBusyTimeoutMs of real time, in SQLite's own
// growing steps. Its sleeps end early once a connection of this process
// commits (sleep_counted), so the time waited is measured; SQLite's own
// handler sums the steps it asked for instead, and under many writers the
// early wakes would run that sum out in a fraction of the timeout.
int busy_wait(void*, int count) {
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  const auto left = std::chrono::milliseconds(kBusyTimeoutMs) - (now - started);
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  static constexpr std::array<int, 12> kStepsMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto step = std::chrono::milliseconds(kStepsMs[std::min<size_t>(static_cast<size_t>(count), kStepsMs.size() - 1)]);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::min<std::chrono::steady_clock::duration>(step, left));
  sleep_counted(nullptr, static_cast<int>(std::max<int64_t>(micros.count(), 1)));
  return 1;
}

// A commit copies the log into the store file once this many of its pages
// are not copied yet (SQLite's default hook copies once the log is this
// long, which a log that cannot start over stays, so there every commit
// copied again).
constexpr int kLogPagesBeforeCopy = 1000;

// How far this process's copies of each store file's log got: the frames
// of the log copied into the file as the last copy ended. Only this
// process writes the store (quil-mcp reads), so a log holding fewer frames
// than that has started over since.
struct CopiedLogs {
  std::mutex mutex;
  std::unordered_map<std::string, int> frames;
};
CopiedLogs& copied_logs() {
  static CopiedLogs logs;
  return logs;
}

// The frames of the log of db's file that no copy of this process took yet.
int frames_not_copied(sqlite3* db, const char* schema, int log_frames) {
  const char* file = sqlite3_db_filename(db, schema);
  CopiedLogs& logs = copied_logs();
  std::lock_guard held(logs.mutex);
  auto found = logs.frames.find(file != nullptr ? file : "");
  if (found == logs.frames.end()) return log_frames;
  if (found->second > log_frames) found->second = 0;  // started over
  return log_frames - found->second;
}

void note_copied(sqlite3* db, const char* schema, int copied_frames) {
  if (copied_frames < 0) return;  // not in WAL mode
  const char* file = sqlite3_db_filename(db, schema);
  CopiedLogs& logs = copied_logs();
  std::lock_guard held(logs.mutex);
  logs.frames[file != nullptr ? file : ""] = copied_frames;
}

// A passive checkpoint of db's log: what it holds and copied, noted.
struct LogCopied {
  int rc = SQLITE_OK;
  int frames = -1;
  int copied = -1;
};
LogCopied copy_log_of(sqlite3* db, const char* schema) {
  LogCopied done;
  done.rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &done.frames, &done.copied);
  if (done.rc == SQLITE_OK) note_copied(db, schema, done.copied);
  return done;
}

// Once a connection of this process let its write lock go: the statements
// that wait meanwhile try again at once.
void wake_waiting_statements() {
  LockWaits& waits = lock_waits();
  if (waits.waiting_now.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard held(waits.mutex);
    ++waits.let_go_count;
  }
  waits.let_go.notify_all();
}

// Long writers of this process (LongWriterScope) and how many of them this
// thread is.
std::atomic<int> g_long_writers{0};
thread_local int t_long_writer_scopes = 0;

// True while a long writer on another thread copies the log between its
// transactions.
bool another_long_writer_copies() { return g_long_writers.load(std::memory_order_relaxed) > t_long_writer_scopes; }

// Called by SQLite after each commit of a connection of this process, its
// write lock let go: the statements waiting meanwhile try again, then the
// log is copied into the store file once enough of it is not yet, unless a
// long writer on another thread copies it between its transactions.
int after_commit(void*, sqlite3* db, const char* schema, int log_pages) {
  wake_waiting_statements();
  if (another_long_writer_copies()) return SQLITE_OK;
  if (log_pages >= kLogPagesBeforeCopy && frames_not_copied(db, schema, log_pages) >= kLogPagesBeforeCopy) {
    (void)copy_log_of(db, schema);
  }
  return SQLITE_OK;
}

void use_counting_files() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_platform_files = sqlite3_vfs_find(nullptr);
    if (g_platform_files == nullptr) return;
    g_counting_files = *g_platform_files;
    g_counting_files.pNext = nullptr;
    g_counting_files.zName = "quil-counting-waits";
    g_counting_files.xSleep = sleep_counted;
    sqlite3_vfs_register(&g_counting_files, 1);
  });
}

// Ends this thread's counted wait, once the statement that waited returned.
void end_lock_wait() {
  if (!t_counted_wait) return;
  t_counted_wait = false;
  LockWaits& waits = lock_waits();
  {
    std::lock_guard held(waits.mutex);
    --waits.waiting;
    waits.waiting_now.store(waits.waiting, std::memory_order_relaxed);
  }
  waits.ended.notify_all();
}

DbError error_of(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // errmsg describes the last failing call; when a bind failed earlier the
  // code's own text is the accurate one.
  if (db != nullptr && sqlite3_extended_errcode(db) != rc) msg = sqlite3_errstr(rc);
  return DbError{DbError::Kind::Sqlite, rc, msg != nullptr ? msg : "unknown error"};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    bind_error_ = other.bind_error_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Blob value) {
  note_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) {
    int rc = bind_error_;
    return std::unexpected(DbError{DbError::Kind::Sqlite, rc, sqlite3_errstr(rc)});
  }
  int rc = sqlite3_step(stmt_);
  end_lock_wait();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string Statement::column_text(int column) const { return std::string(column_view(column)); }

std::optional<std::string> Statement::column_opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<int64_t> Statement::column_opt_int(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int(column);
}

std::optional<double> Statement::column_opt_double(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_double(column);
}

DbError Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return DbError{DbError::Kind::ColumnType, 0,
                 fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(column_type(column)),
                             column, name != nullptr ? name : "")};
}

Result<std::string> Statement::required_text(int column) const {
  if (column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  return column_text(column);
}

Result<std::optional<std::string>> Statement::required_opt_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto text = required_text(column);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<int64_t> Statement::required_int(int column) const {
  if (column_type(column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return column_int(column);
}

Result<double> Statement::required_double(int column) const {
  int type = column_type(column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return column_double(column);
}

Result<std::vector<unsigned char>> Statement::required_blob(int column) const {
  if (column_type(column) != SQLITE_BLOB) return std::unexpected(column_type_error(column));
  return column_blob(column);
}

std::vector<unsigned char> Statement::column_blob(int column) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::vector<unsigned char>(data, data + size);
}

// ---- read_column ----

namespace {

// A required read put into its field; the field keeps its value on error.
template <class T, class Field>
Result<void> put(Result<T> value, Field& field) {
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

// NULL as none, any other value as the plain field's read.
template <class T>
Result<void> read_optional(const Statement& stmt, int column, std::optional<T>& field) {
  if (stmt.is_null(column)) {
    field.reset();
    return {};
  }
  T value{};
  if (auto done = read_column(stmt, column, value); !done) return done;
  field = std::move(value);
  return {};
}

}  // namespace

Result<void> read_column(const Statement& stmt, int column, std::string& field) {
  return put(stmt.required_text(column), field);
}
Result<void> read_column(const Statement& stmt, int column, std::optional<std::string>& field) {
  return read_optional(stmt, column, field);
}
Result<void> read_column(const Statement& stmt, int column, int64_t& field) {
  return put(stmt.required_int(column), field);
}
Result<void> read_column(const Statement& stmt, int column, std::optional<int64_t>& field) {
  return read_optional(stmt, column, field);
}
Result<void> read_column(const Statement& stmt, int column, int& field) {
  auto value = stmt.required_int(column);
  if (!value) return std::unexpected(value.error());
  field = static_cast<int>(*value);
  return {};
}
Result<void> read_column(const Statement& stmt, int column, std::optional<int>& field) {
  return read_optional(stmt, column, field);
}
Result<void> read_column(const Statement& stmt, int column, bool& field) {
  auto value = stmt.required_int(column);
  if (!value) return std::unexpected(value.error());
  field = *value != 0;
  return {};
}
Result<void> read_column(const Statement& stmt, int column, std::optional<bool>& field) {
  return read_optional(stmt, column, field);
}
Result<void> read_column(const Statement& stmt, int column, double& field) {
  return put(stmt.required_double(column), field);
}
Result<void> read_column(const Statement& stmt, int column, std::optional<double>& field) {
  return read_optional(stmt, column, field);
}
Result<void> read_column(const Statement& stmt, int column, std::vector<unsigned char>& field) {
  return put(stmt.required_blob(column), field);
}
Result<void> read_column(const Statement& stmt, int column, std::optional<std::vector<unsigned char>>& field) {
  return read_optional(stmt, column, field);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(Entry& entry) : entry_(&entry), stmt_(&entry.stmt) {
  entry.lent = true;
  sqlite3_clear_bindings(stmt_->raw());
  stmt_->bind_error_ = 0;
}

CachedStatement::CachedStatement(Statement own)
    : own_(std::make_unique<Statement>(std::move(own))), stmt_(own_.get()) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : entry_(other.entry_), own_(std::move(other.own_)), stmt_(other.stmt_) {
  other.entry_ = nullptr;
  other.stmt_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (entry_ != nullptr) {
    entry_->stmt.reset();
    entry_->lent = false;
  }
}

// ---- Connection ----

bool DbError::duplicate() const { return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY; }

ErrorKind error_kind(const DbError& error) {
  switch (error.kind) {
    case DbError::Kind::NoRows: return ErrorKind::NotFound;
    case DbError::Kind::InvalidArgument: return ErrorKind::InvalidInput;
    case DbError::Kind::ColumnType:
    case DbError::Kind::Encryption: return ErrorKind::Storage;
    case DbError::Kind::Sqlite: break;
  }
  // A row naming one that is not there (a foreign key): what it names was
  // not found.
  if (error.code == SQLITE_CONSTRAINT_FOREIGNKEY) return ErrorKind::NotFound;
  const int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ErrorKind::Conflict : ErrorKind::Storage;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  use_counting_files();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError err = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, busy_wait, nullptr);
  sqlite3_wal_hook(db, after_commit, nullptr);
  // Debian builds SQLite with foreign keys off by default; the schema's
  // REFERENCES clauses only mean something with enforcement on.
  int enabled = 0;
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (rc != SQLITE_OK || enabled != 1) return std::unexpected(error_of(db, rc == SQLITE_OK ? SQLITE_ERROR : rc));
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      cache_(std::move(other.cache_)),
      field_key_(std::move(other.field_key_)),
      device_id_(std::move(other.device_id_)),
      attachments_(std::move(other.attachments_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    field_key_ = std::move(other.field_key_);
    device_id_ = std::move(other.device_id_);
    attachments_ = std::move(other.attachments_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // finalise cached statements before the connection goes
  field_key_.reset();
  attachments_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    end_lock_wait();  // the last connection's checkpoint may have waited
    db_ = nullptr;
  }
}

Result<void> Connection::exec_batch(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  end_lock_wait();
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Reading the schema may have waited for another connection's lock; a
  // wait left counted would hold back every let_waiting_writers_in.
  end_lock_wait();
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  }
  return Statement(db_, stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  if (found == cache_.end()) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    found = cache_.emplace(std::string(sql), std::make_unique<CachedStatement::Entry>(std::move(*stmt))).first;
  }
  if (found->second->lent) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return CachedStatement(std::move(*stmt));
  }
  return CachedStatement(*found->second);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Connection::file_name() const {
  const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

DbError Connection::last_error(int rc) const { return error_of(db_, rc); }

Result<void> Connection::copy_log(int start_over_at) {
  const LogCopied done = copy_log_of(db_, "main");
  if (done.rc != SQLITE_OK && done.rc != SQLITE_BUSY) return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  if (done.rc != SQLITE_OK || done.frames < start_over_at || done.copied != done.frames) return {};
  // Without a busy handler the checkpoint gives up at once where it would
  // wait for a writer or a reader, and leaves the log as it was; once no
  // reader reads from the log, the next writer starts it over, writing over
  // the file's pages from its beginning. The checkpoint holds the write
  // lock for a moment: what began waiting for it tries again at once.
  sqlite3_busy_handler(db_, nullptr, nullptr);
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_handler(db_, busy_wait, nullptr);
  wake_waiting_statements();
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  return {};
}

// ---- Waits for another connection's lock ----

void let_waiting_writers_in(std::stop_token stop) {
  LockWaits& waits = lock_waits();
  std::unique_lock held(waits.mutex);
  waits.ended.wait_for(held, stop, std::chrono::milliseconds(kBusyTimeoutMs), [&] { return waits.waiting == 0; });
}

LongWriterScope::LongWriterScope() {
  ++t_long_writer_scopes;
  g_long_writers.fetch_add(1, std::memory_order_relaxed);
}

LongWriterScope::~LongWriterScope() {
  g_long_writers.fetch_sub(1, std::memory_order_relaxed);
  --t_long_writer_scopes;
}

int writers_waiting() {
  LockWaits& waits = lock_waits();
  std::lock_guard held(waits.mutex);
  return waits.waiting;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  auto started = conn.exec_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!started) return std::unexpected(started.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

Transaction::~Transaction() {
  if (conn_ != nullptr && conn_->in_transaction()) {
    (void)conn_->exec_batch("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  auto done = conn_->exec_batch("COMMIT");
  if (done) conn_ = nullptr;
  return done;
}

// ---- ReadSnapshot ----

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  if (conn.in_transaction()) return ReadSnapshot(std::nullopt);
  auto own = Transaction::begin(conn, Transaction::Mode::Deferred);
  if (!own) return std::unexpected(own.error());
  return ReadSnapshot(std::move(*own));
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Connection& conn) {
  if (!conn.in_transaction()) {
    auto own = Transaction::begin(conn);
    if (!own) return std::unexpected(own.error());
    return Savepoint(conn, std::move(*own));
  }
  if (auto done = conn.exec_batch("SAVEPOINT nested"); !done) return std::unexpected(done.error());
  return Savepoint(conn, std::nullopt);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), own_(std::move(other.own_)) {
  other.conn_ = nullptr;
}

Savepoint::~Savepoint() {
  // An own transaction rolls back by itself.
  if (conn_ != nullptr && !own_) (void)conn_->exec_batch("ROLLBACK TO nested; RELEASE nested");
}

Result<void> Savepoint::release() {
  auto done = own_ ? own_->commit() : conn_->exec_batch("RELEASE nested");
  if (done) conn_ = nullptr;
  return done;
}

namespace {
std::atomic<const std::string*> g_process_device_id{nullptr};
}  // namespace

void Connection::set_process_device_id(std::string id) {
  if (id.empty()) return;
  auto* made = new std::string(std::move(id));  // lives until exit, as readers may hold it
  const std::string* expected = nullptr;
  if (!g_process_device_id.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete made;
}

const std::string& Connection::process_device_id() {
  static const std::string kNone;
  const std::string* id = g_process_device_id.load(std::memory_order_acquire);
  return id != nullptr ? *id : kNone;
}

}  // namespace quil::db
