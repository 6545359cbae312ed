// How the MCP server reaches the application's store: where quil.db is,
// opening it so that nothing can be written through the connection, the
// user's opt-in, and the meetings in the trash that no tool may show.
//
// The server issues only SELECT statements and PRAGMA queries, on a
// connection opened read-only (no write, no create). The application keeps
// writing the file meanwhile; SQLite's locking with a 5,000 ms busy wait is
// the only coordination, and no read transaction outlives a request (or,
// between requests, one statement of the warm-up, StoreWarmUp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "db/sqlite.hpp"
#include "pal/secret_store.hpp"
#include "security/encryption.hpp"

struct sqlite3;

namespace quil::mcp {

// The database file: $QUIL_MCP_DB_PATH taken verbatim when set and valid
// UTF-8 (even empty); otherwise quil.db in the application's data folder,
// com.quil.desktop under $XDG_DATA_HOME when that is an absolute path, else
// under $HOME/.local/share (a HOME that is unset or not UTF-8 counts as ".",
// giving a relative path). Never fails; nothing is checked on disk.
std::string resolve_db_path();

// Opens path read-only (SQLITE_OPEN_READONLY alone: a missing file is an
// error, never created; no URI parameters are honoured), with extended
// result codes and the 5,000 ms busy timeout, and reads the file's header,
// so a file that is no database fails here. Only a regular, non-empty file
// is opened (a FIFO would block the server for good). Error: "failed to
// open quil.db read-only at <path>: <SQLite's text>" (or "not a regular
// file", "the file is empty").
std::expected<db::Connection, std::string> open_db_readonly(const std::string& path);

// The user's opt-in: the preferences record's mcp_enabled (default false).
// False whenever the preferences cannot be read (no table, say).
bool mcp_enabled(db::Connection& conn);

// The same, except that a file SQLite finds damaged or cut short (say,
// truncated in place under the kept connection) is an error rather than a
// switched-off server: "quil.db cannot be read: <SQLite's text>".
std::expected<bool, std::string> read_opt_in(db::Connection& conn);

// Whether table has a column of that exact name. table must be a constant
// identifier (it is placed into the PRAGMA text). False when the table is
// missing or the query fails.
bool has_column(db::Connection& conn, std::string_view table, std::string_view column);

// Which meetings are in the trash (deleted_at set), for one request: each id
// is one primary-key look-up, remembered for the rest of the request, so a
// request pays only for the meetings it touches. A file whose meetings table
// has no deleted_at column has nothing in the trash. A look-up that fails
// counts as in the trash: nothing that may be there is shown.
class TrashedMeetings {
 public:
  explicit TrashedMeetings(db::Connection& conn);
  bool contains(const std::string& meeting_id);
  // Whether the file has the trash column at all.
  bool has_trash() const { return has_trash_; }

 private:
  db::Connection& conn_;
  bool has_trash_;
  std::unordered_map<std::string, bool> known_;
};

// The store as one server process sees it: the path, resolved once, and
// the field-encryption key, loaded from the system secret store the first
// time a request meets a store whose encryption is on, then kept for the
// process's life (the key object is shared with each connection, never
// copied). Thread-compatible: the server uses it from one thread.
class Store {
 public:
  Store(std::string path, std::shared_ptr<pal::SecretStore> secret_store = pal::libsecret_secret_store());
  // Closes the kept connection. The -wal and -shm files that opening it
  // brought into being are removed, but only when no other connection has
  // the store open and the log is empty: the server leaves behind no file
  // it made, and never touches one another program still uses. The check
  // takes POSIX locks, which do not see connections of this same process:
  // the server holds none but this one.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // open_db_readonly, then, when the store says encryption is on, the field
  // key attached so encrypted columns read as plain text. When the key
  // cannot be loaded the connection comes without it (the store's readers
  // then fail on encrypted values with their own clear error) and the
  // failure is logged once per attempt, without any key material.
  std::expected<db::Connection, std::string> open();

  // The connection for one request: the read-only connection kept from the
  // previous request while the path still names the same file (same device
  // and inode), otherwise a new one from open(). Keeping it keeps SQLite's
  // page cache and parsed schema warm between requests; every statement
  // still reads the latest committed data; a file found smaller than at the
  // previous request (cut short by something other than SQLite) gets a new
  // connection. The encryption switch is
  // re-checked on every call. Call end_request() when the request is done.
  std::expected<std::reference_wrapper<db::Connection>, std::string> connection();

  // Resets every statement of the kept connection, so that no read
  // transaction (and, in rollback-journal mode, no lock) outlives the
  // request while the server waits for the next line.
  void end_request();

 private:
  void attach_key(db::Connection& conn);
  void close_kept();
  void load_key_if_missing();

  std::string path_;
  std::shared_ptr<pal::SecretStore> secret_store_;
  security::EncryptionState key_;
  std::optional<db::Connection> kept_;
  std::pair<uint64_t, uint64_t> kept_file_{};  // device and inode of the file kept_ reads
  int64_t kept_size_ = 0;                       // its size at the last request
  bool made_wal_ = false, made_shm_ = false;    // opening kept_ created <path>-wal / -shm
};

// Readies the kept connection while the server waits for requests: the
// schema parsed, the opt-in read, and the indexes that the tools read all
// over (meeting summaries, the trash's mentions, the task list's order) brought
// into the connection's page cache, the transcript search's document lengths
// read, the copies the searches keep taken from the store or made, each tool
// but the search called once with arguments that find nothing, and a few
// megabytes of heap touched, so that an assistant's first question costs
// about what later ones cost. Each index is read once, in a few megabytes
// of the cache the tools fill anyway; a server that is switched off reads
// nothing beyond the opt-in.
//
// Nothing of it delays an answer: the serving loop starts it once the
// reply to initialize is written. The reading runs on a thread of its own,
// one short step at a time, what a first question likeliest needs first,
// and only while no request is under way: the first step at once, each
// later one once the server has been idle for kWarmUpStepIdle, far shorter
// than the pause between a host's handshake and its first question and
// longer than the gaps between the requests of a burst. pause() keeps it
// off the store (interrupting a step under way and waiting for it to
// stop), so the caller has the Store to itself; resume() lets it go on
// after the next idle spell. Once a request has cut a step short, the next
// one waits for an idle spell of kWarmUpIdle, so a stream of requests
// closer together than that is slowed by one interrupted step at most.
// Once every step is done (on a store switched on), each idle spell of
// kWarmUpIdle after a request makes the copies kept beside the connection
// anew where the application changed the store meanwhile, so the next
// search finds them current.
// Not thread-safe: the serving thread alone calls its members.
inline constexpr std::chrono::milliseconds kWarmUpStepIdle{2};
inline constexpr std::chrono::milliseconds kWarmUpIdle{30};

class StoreWarmUp {
 public:
  explicit StoreWarmUp(Store& store);
  // Stops the reading and joins its thread.
  ~StoreWarmUp();
  StoreWarmUp(const StoreWarmUp&) = delete;
  StoreWarmUp& operator=(const StoreWarmUp&) = delete;

  // Starts the thread, whose first step (the opt-in, which opens the store)
  // begins at once; returns without reading anything. Once only.
  void start();
  // Asks for start() at the next start_if_asked(): handle_line asks when it
  // answers initialize, and the serving loop starts it once that reply is
  // written, so the answer never waits for it.
  void ask_to_start() { start_asked_ = true; }
  void start_if_asked() {
    if (start_asked_) start();
  }
  // Lets the steps left go on after the next idle spell.
  void resume();
  // Keeps the reading off the store until resume().
  void pause();
  // Whether every step has been done.
  bool done() const;
  // Waits until every step has been done, or the thread has ended or was
  // never started; the reading goes on only while not paused.
  void wait_until_done();

 private:
  void run();
  bool due() const;
  std::chrono::steady_clock::time_point due_at() const;
  bool idle_and_due(std::chrono::steady_clock::time_point now) const;

  Store& store_;
  bool start_asked_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false, quit_ = false, stepping_ = false, ended_ = false;
  // Every step done on a store switched on, and a request answered since
  // the kept copies were last checked.
  bool keep_current_ = false, refresh_due_ = false;
  bool cut_short_ = false;  // a request cut the last step short: the next waits for kWarmUpIdle
  std::chrono::steady_clock::time_point resumed_at_;
  size_t next_step_ = 0;
  std::atomic<bool> stop_{false};           // set by pause(): a step under way ends early
  std::atomic<sqlite3*> reading_{nullptr};  // the connection a step reads, for pause() to interrupt
};

}  // namespace quil::mcp
