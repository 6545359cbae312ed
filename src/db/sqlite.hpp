// A thin RAII layer over the SQLite C API. Every value reaches SQL through a
// bound parameter; nothing here builds SQL text from data.
//
// Connection and Statement are not thread-safe: one thread at a time (the
// shared connection is wrapped in DbState for that).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <memory>
#include <unordered_map>
#include <vector>

#include "util/error_kind.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quil::db {
class EncryptionKey;
}

namespace quil::db {

// A store failure. The display text is SQLite's own message, or one of the
// store's fixed texts for arguments it refuses.
struct DbError {
  // NoRows: a read that needs a row found none. ColumnType: a column held a
  // value the record cannot take (NULL where a value is required, say).
  // Encryption: an encrypted value could not be opened or sealed
  // (db/protected_text.hpp).
  enum class Kind { Sqlite, InvalidArgument, NoRows, ColumnType, Encryption };
  Kind kind = Kind::Sqlite;
  int code = 0;  // SQLite's extended result code; 0 for the store's own kinds
  std::string text;

  const std::string& message() const { return text; }
  static DbError invalid_argument(std::string text) { return {Kind::InvalidArgument, 0, std::move(text)}; }
  // "Query returned no rows"
  static DbError no_rows() { return {Kind::NoRows, 0, "Query returned no rows"}; }
  static DbError encryption(std::string text) { return {Kind::Encryption, 0, std::move(text)}; }
  // A row refused because its key or a unique column is already taken.
  bool duplicate() const;
};

// The kind a store failure reaches a page with (command_error finds it): a
// read that needs a row and found none, and a row naming one that is not
// there (a foreign key), NotFound; an argument the store refuses
// InvalidInput; the store held by another connection or another copy of
// the program past the busy timeout (SQLITE_BUSY, SQLITE_LOCKED) Conflict;
// any other failure Storage.
ErrorKind error_kind(const DbError& error);

template <class T>
using Result = std::expected<T, DbError>;

using Blob = std::span<const unsigned char>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1". Text is copied by SQLite.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, Blob value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Binds every argument in order to ?1, ?2, ...
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances one row: true when a row is ready, false when done.
  // A bind failure recorded earlier is reported here.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Result<void> run();
  // Clears the result so the statement can run again; bindings stay.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // "" for NULL
  // The same without a copy: valid until the next step or reset.
  std::string_view column_view(int column) const;
  std::optional<std::string> column_opt_text(int column) const;
  std::optional<int64_t> column_opt_int(int column) const;
  std::optional<double> column_opt_double(int column) const;
  std::vector<unsigned char> column_blob(int column) const;
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...

  // Reads of columns a record cannot do without. A value of another storage
  // class (NULL included) fails with a ColumnType error reading
  // "Invalid column type <Null|Integer|Real|Text|Blob> at index: <i>, name: <column>".
  Result<std::string> required_text(int column) const;                 // TEXT only
  Result<std::optional<std::string>> required_opt_text(int column) const;  // TEXT, or NULL as nullopt
  Result<int64_t> required_int(int column) const;                       // INTEGER only
  Result<double> required_double(int column) const;                     // REAL or INTEGER
  Result<std::vector<unsigned char>> required_blob(int column) const;   // BLOB only

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  friend class CachedStatement;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);
  DbError column_type_error(int column) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;
};

// Reads one row strictly, column by column, remembering the first column
// whose storage class does not fit; the values read after that are empty.
// For a row that goes whole into a record's fields, read_row (below) reads
// it in one call. Lets a row conversion build its record in one expression
// and check once:
//   RowReader r(stmt);
//   Entry e{.id = r.integer(0), .name = r.text(1)};
//   if (r.failed()) return std::unexpected(r.error());
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}
  std::string text(int column) { return take(stmt_.required_text(column)); }
  std::optional<std::string> opt_text(int column) { return take(stmt_.required_opt_text(column)); }
  int64_t integer(int column) { return take(stmt_.required_int(column)); }
  double real(int column) { return take(stmt_.required_double(column)); }
  bool failed() const { return error_.has_value(); }
  const DbError& error() const { return *error_; }

 private:
  template <class T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = value.error();
    return T{};
  }
  const Statement& stmt_;
  std::optional<DbError> error_;
};

// A column read_row passes over: one its caller reads on its own, or none.
struct SkipColumn {};
inline constexpr SkipColumn skip_column{};

// One column into one field, by the field's type, strictly: std::string
// TEXT; int64_t and int INTEGER; bool INTEGER, true unless 0; double REAL or
// INTEGER; std::vector<unsigned char> BLOB; each std::optional of these the
// same, or NULL as none. Any other storage class (NULL included, where the
// field is not optional) fails with the ColumnType error of the required_*
// reads and leaves the field as it was.
Result<void> read_column(const Statement& stmt, int column, std::string& field);
Result<void> read_column(const Statement& stmt, int column, std::optional<std::string>& field);
Result<void> read_column(const Statement& stmt, int column, int64_t& field);
Result<void> read_column(const Statement& stmt, int column, std::optional<int64_t>& field);
Result<void> read_column(const Statement& stmt, int column, int& field);
Result<void> read_column(const Statement& stmt, int column, std::optional<int>& field);
Result<void> read_column(const Statement& stmt, int column, bool& field);
Result<void> read_column(const Statement& stmt, int column, std::optional<bool>& field);
Result<void> read_column(const Statement& stmt, int column, double& field);
Result<void> read_column(const Statement& stmt, int column, std::optional<double>& field);
Result<void> read_column(const Statement& stmt, int column, std::vector<unsigned char>& field);
Result<void> read_column(const Statement& stmt, int column, std::optional<std::vector<unsigned char>>& field);
inline Result<void> read_column(const Statement&, int, SkipColumn) { return {}; }

// A field that a NULL leaves as it is, for the rows whose NULL has always
// read as the record's default: an empty text, 0, false, or the value the
// member's initializer gives. Any other value reads as read_column reads
// it, strictly. Wrap the field where read_row is called:
//   UserProfile p;  // meeting_role starts as "participant"
//   db::read_row(stmt, p.user_id, db::null_as_default(p.meeting_role));
template <class T>
struct NullAsDefault {
  T& field;
};
template <class T>
NullAsDefault<T> null_as_default(T& field) {
  return {field};
}
template <class T>
Result<void> read_column(const Statement& stmt, int column, NullAsDefault<T> target) {
  if (stmt.is_null(column)) return {};
  return read_column(stmt, column, target.field);
}

// Reads the current row into the given fields in one call: column 0 into the
// first, 1 into the second, and so on (skip_column holds a column's place,
// null_as_default marks a field a NULL leaves as it is), each as
// read_column reads it. The first column that does not fit is the
// error; the fields from it on are left as they were.
//   Watch w;
//   if (auto read = db::read_row(stmt, w.id, w.user_id, db::skip_column, w.topic); !read)
//     return std::unexpected(read.error());
template <class... Fields>
Result<void> read_row(const Statement& stmt, Fields&&... fields) {
  Result<void> done;
  int column = 0;
  auto read = [&](auto& field) {
    if (done) done = read_column(stmt, column, field);
    ++column;
  };
  (read(fields), ...);
  return done;
}

// A statement lent from a connection's cache (Connection::prepare_cached).
// When the loan ends, whichever way the borrower leaves, the statement is
// reset: a read left half-done would keep the connection's read snapshot
// open, so it would see no other writer's commits and its own writes would
// fail with "database is locked". Use it as a pointer to the Statement.
// Must not outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  friend class Connection;
  struct Entry {
    Statement stmt;
    bool lent = false;
  };
  explicit CachedStatement(Entry& entry);
  explicit CachedStatement(Statement own);

  Entry* entry_ = nullptr;            // the cached statement, or
  std::unique_ptr<Statement> own_;    // one of its own while that one is lent out
  Statement* stmt_ = nullptr;
};

class Connection {
 public:
  // The flags the store opens quil.db with: read-write, create, URI names,
  // no per-connection mutex (callers serialise).
  static constexpr int kDefaultFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;
  // Read-only open for readers that must never write (the MCP server).
  static constexpr int kReadOnlyFlags = 0x00000001 | 0x00000040 | 0x00008000;

  // Opens the file, turns on extended result codes, enforces foreign keys
  // and sets a 5,000 ms busy timeout.
  static Result<Connection> open(const std::string& path, int flags = kDefaultFlags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs a batch of statements without parameters; stops at the first
  // failing statement (those before it stay applied).
  Result<void> exec_batch(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // A statement prepared once per connection and kept for reuse, for
  // statements a hot loop runs per row. Each loan starts with no bindings
  // and ends with the statement reset. While one loan of a text is out,
  // another of the same text gets a statement of its own.
  Result<CachedStatement> prepare_cached(std::string_view sql);

  // Prepares, binds args to ?1..?N and runs to the end; the number of rows changed.
  template <class... Args>
  Result<int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(args...);
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    return changes();
  }

  // execute through prepare_cached, for a statement a long run executes
  // once per record (a deletion's per-meeting rows): prepared once per
  // connection instead of once per call.
  template <class... Args>
  Result<int64_t> execute_cached(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(args...);
    if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error());
    return changes();
  }

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // The file of the main database: empty for an in-memory or temporary one.
  std::string file_name() const;

  // The error SQLite holds for this connection now.
  DbError last_error(int rc) const;

  // Copies the write-ahead log into the store file as far as no reader
  // still needs it, waiting for no one (a passive checkpoint). When that
  // copied all of it and it holds at least start_over_at pages, the next
  // writer starts the log over from its beginning, unless another
  // connection reads from it or writes at that moment (then it goes on
  // growing, again without waiting). Outside a transaction only.
  Result<void> copy_log(int start_over_at);

  // The at-rest field-encryption key this connection's store operations
  // use: reads decrypt the protected columns with it and writes encrypt
  // them (db/protected_text.hpp). Null while encryption is off or its key
  // is not loaded; then writes store plain text (refused while the
  // preference says encryption is on) and reading an encrypted value fails. One key object is shared by every connection that got it
  // (security::install_field_key, security::attach_field_key); it is never
  // copied. Moves with the connection.
  void set_field_key(std::shared_ptr<const db::EncryptionKey> key) { field_key_ = std::move(key); }
  const std::shared_ptr<const db::EncryptionKey>& field_key() const { return field_key_; }

  // This installation's id, stamped on the rows and queued changes this
  // connection writes; "" while unset. Start-up sets it on the shared
  // connection once the id is known; it is set once, later calls keep the
  // first value. Moves with the connection. A connection without one of its
  // own (the pipeline's, the sync run's) stamps the process's
  // (set_process_device_id), so no change leaves this device unstamped.
  void set_device_id(std::string id) {
    if (device_id_.empty()) device_id_ = std::move(id);
  }
  const std::string& device_id() const { return device_id_.empty() ? process_device_id() : device_id_; }

  // The process-wide id: set once (later calls keep the first), read by any
  // thread without a lock; "" until set.
  static void set_process_device_id(std::string id);
  static const std::string& process_device_id();

  sqlite3* raw() const { return db_; }

  // What a module keeps beside this connection while it is open (a copy of
  // what it read through it, say): one value per type, made by T's default
  // constructor on first use. Moves with the connection; destroyed when it
  // closes.
  template <class T>
  T& attachment() {
    std::shared_ptr<void>& slot = attachments_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CachedStatement::Entry>> cache_;
  std::shared_ptr<const db::EncryptionKey> field_key_;
  std::string device_id_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> attachments_;
};

// A transaction that rolls back unless committed. BEGIN IMMEDIATE unless
// asked otherwise: a writer takes the write lock up front and waits the
// busy timeout, where a deferred one that read first fails at once
// ("database is locked") when another connection wrote meanwhile. Deferred
// is for read snapshots only (and the only kind a read-only file allows).
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// One snapshot for a run of reads: the transaction the caller has open, or
// a deferred one of its own (ended when this goes) when there is none.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(Connection& conn);

 private:
  explicit ReadSnapshot(std::optional<Transaction> own) : own_(std::move(own)) {}
  std::optional<Transaction> own_;
};

// All or nothing, nested in whatever transaction the caller has open; its
// own immediate transaction when there is none (a bare SAVEPOINT would begin
// a deferred one, whose first write fails at once when another connection
// wrote meanwhile). Rolls back unless released.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& conn);
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  Result<void> release();

 private:
  Savepoint(Connection& conn, std::optional<Transaction> own) : conn_(&conn), own_(std::move(own)) {}
  Connection* conn_;
  std::optional<Transaction> own_;
};

}  // namespace quil::db
