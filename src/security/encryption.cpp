#include "security/encryption.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audit/audit.hpp"
#include "db/preference_rows.hpp"
#include "db/protected_text.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::security {
namespace {

auto encryption_log() { return util::logger("quil::security::encryption"); }

constexpr std::string_view kIndexError = "failed to keep encrypted text out of the search indexes: ";

// Values per batch of the encryption pass. Each batch is one transaction
// with the shared connection borrowed, so other commands wait one batch at
// most, and a process killed part-way loses at most that batch's work.
constexpr int64_t kBatchRows = 500;

// A row of preferences that marks an encryption pass as still to be
// finished: set with encryption_enabled, cleared once the file is rewritten.
constexpr std::string_view kPendingKey = "encryption_pending";
// How many values a lost key left unreadable, as counted when it was replaced.
constexpr std::string_view kUnreadableKey = "encryption_unreadable_values";

int64_t unreadable_count(db::Connection& conn) {
  return db::read_row_as_integer(conn, kUnreadableKey);
}

using db::ProtectedColumnInfo;

std::string where_of(const ProtectedColumnInfo& p) { return fmt::format("{}.{}", p.table, p.column); }

std::expected<bool, std::string> has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(fmt::format("PRAGMA table_info({}): {}", table, stmt.error().message()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("column check ({}): {}", table, row.error().message()));
    if (!*row) return false;
    if (auto name = stmt->required_text(1); name && *name == column) return true;
  }
}

const ProtectedColumnInfo* find_protected(std::string_view table, std::string_view column) {
  for (const ProtectedColumnInfo& p : db::protected_columns()) {
    if (p.table == table && p.column == column) return &p;
  }
  return nullptr;
}

// Whether the migration and the pass take the column on this file.
bool table_present(db::Connection& conn, const ProtectedColumnInfo& p) {
  return !p.table_may_be_missing || db::sqlite_table_exists(conn, p.table);
}

// The values still to encrypt: text with no nonce (a value that is not
// text was never written by the store as text and is passed over).
std::string plain_condition(const ProtectedColumnInfo& p) {
  return fmt::format("{0} IS NOT NULL AND {1} IS NULL AND typeof({0}) = 'text'", p.column, p.nonce);
}

std::expected<int64_t, std::string> count_plain(db::Connection& conn, const ProtectedColumnInfo& p) {
  auto stmt = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", p.table, plain_condition(p)));
  if (!stmt) {
    return std::unexpected(fmt::format("encrypt_plaintext prepare ({}): {}", where_of(p), stmt.error().message()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("encrypt_plaintext query ({}): {}", where_of(p), row.error().message()));
  return *row ? stmt->column_int(0) : 0;
}

struct PlainRow {
  int64_t rowid = 0;
  std::string text;
};

// Up to kBatchRows plain values after the given rowid, read in full before
// any of them is updated.
std::expected<std::vector<PlainRow>, std::string> select_plain_rows(db::Connection& conn, const ProtectedColumnInfo& p,
                                                                    int64_t after) {
  auto stmt = conn.prepare(fmt::format("SELECT rowid, {} FROM {} WHERE rowid > ?1 AND {} ORDER BY rowid LIMIT ?2",
                                       p.column, p.table, plain_condition(p)));
  if (!stmt) {
    return std::unexpected(fmt::format("encrypt_plaintext prepare ({}): {}", where_of(p), stmt.error().message()));
  }
  stmt->bind_all(after, kBatchRows);
  std::vector<PlainRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(fmt::format("encrypt_plaintext query ({}): {}", where_of(p), row.error().message()));
    }
    if (!*row) return rows;
    rows.push_back({stmt->column_int(0), stmt->column_text(1)});
  }
}

struct Batch {
  int64_t encrypted = 0;
  int64_t last_rowid = 0;
  bool more = true;  // a full batch: there may be more after last_rowid
};

// One batch of a column, in one transaction of its own.
std::expected<Batch, std::string> encrypt_batch(const db::EncryptionKey& key, db::Connection& conn,
                                                const ProtectedColumnInfo& p, int64_t after) {
  auto update_error = [&](const db::DbError& e) {
    return std::unexpected(fmt::format("encrypt_plaintext update ({}): {}", where_of(p), e.message()));
  };
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return update_error(tx.error());
  auto rows = select_plain_rows(conn, p, after);
  if (!rows) return std::unexpected(rows.error());
  auto update = conn.prepare(fmt::format("UPDATE {} SET {} = ?1, {} = ?2 WHERE rowid = ?3", p.table, p.column, p.nonce));
  if (!update) return update_error(update.error());
  Batch batch{.encrypted = 0, .last_rowid = after, .more = static_cast<int64_t>(rows->size()) == kBatchRows};
  for (PlainRow& row : *rows) {
    auto sealed = db::encrypt_field(key, row.text);
    db::wipe_text(row.text);
    if (!sealed) return std::unexpected(sealed.error());
    update->reset();
    update->bind_all(sealed->first, sealed->second, row.rowid);
    if (auto done = update->run(); !done) return update_error(done.error());
    ++batch.encrypted;
    batch.last_rowid = row.rowid;
  }
  if (auto committed = tx->commit(); !committed) return update_error(committed.error());
  return batch;
}

std::expected<void, std::string> as_text_error(db::Result<void> done, std::string_view context) {
  if (!done) return std::unexpected(std::string(context) + done.error().message());
  return {};
}

// Switches encryption on and marks the pass pending, together.
std::expected<void, std::string> mark_switched_on(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected("failed to set encryption preference: " + tx.error().message());
  for (std::string_view key : {std::string_view("encryption_enabled"), kPendingKey}) {
    auto set = db::replace_row_true(conn, key);
    if (!set) return std::unexpected("failed to set encryption preference: " + set.error().message());
  }
  return as_text_error(tx->commit(), "failed to set encryption preference: ");
}

bool pending_marked(db::Connection& conn) {
  return db::row_exists(conn, kPendingKey);
}

// Ciphertext in the columns older builds encrypted, which switched the
// preference on only after their whole pass.
bool older_pass_interrupted(db::Connection& conn) {
  for (const ProtectedColumnInfo& p : db::protected_columns().first(4)) {
    auto present = has_column(conn, p.table, p.nonce);
    if (!present || !*present) continue;
    auto stmt = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE {} IS NOT NULL LIMIT 1", p.table, p.nonce));
    if (!stmt) continue;
    if (auto row = stmt->step(); row && *row) return true;
  }
  return false;
}

// The key enable_encryption turns encryption on with: the stored one, or a
// new one stored first -- unless encryption is already on, when only the
// stored key can open what is encrypted.
std::expected<db::EncryptionKey, std::string> key_for_enabling(bool switched_on,
                                                           const std::shared_ptr<pal::SecretStore>& secret_store) {
  if (!switched_on) return get_or_create_key(secret_store);
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("the field-encryption key is not in the system secret store"));
  return std::move(**loaded);
}

// Step 2 of enable_encryption, on the shared connection, once the key is
// at hand (fetched without holding the connection: the secret store may
// wait for the user to unlock it).
std::expected<std::shared_ptr<const db::EncryptionKey>, std::string> switch_on(db::Connection& conn, db::EncryptionKey key,
                                                                         bool was_on) {
  if (auto migrated = migrate_encryption_columns(conn); !migrated) return std::unexpected(migrated.error());
  if (auto marked = mark_switched_on(conn); !marked) return std::unexpected(marked.error());
  auto shared = install_field_key(conn, std::move(key));
  if (!was_on) {
    auto audited = audit::log_audit(conn, "", audit::AuditAction::SettingsChanged, "encryption", "field_level", R"({"action":"enabled"})");
    if (!audited) encryption_log()->warn("audit log failed for encryption enable: {}", audited.error());
  }
  return shared;
}

// The end of a pass: no index, free page or log frame keeps what was plain.
std::expected<void, std::string> finish_pass(db::Connection& conn) {
  if (auto done = db::rebuild_indexes_without_encrypted_text(conn); !done) {
    return std::unexpected(std::string(kIndexError) + done.error().message());
  }
  if (auto done = db::rewrite_store_file(conn); !done) {
    return std::unexpected("failed to rewrite the store file: " + done.error().message());
  }
  auto cleared = db::delete_row(conn, kPendingKey);
  if (!cleared) return std::unexpected("failed to clear the encryption pass mark: " + cleared.error().message());
  return {};
}

// Runs f on the shared connection, borrowed for this one step.
template <class F>
auto on_store(db::DbState& db, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  auto held = db.lock();
  if (!held) return std::unexpected(held.error().message());
  return f(**held);
}

// Where an encryption pass runs its steps: a connection of its own to the
// shared connection's file, carrying the key, so that neither its batches
// nor the final rebuild and rewrite ever hold the shared connection's lock
// (reads on the shared connection go on beside it; its writes wait for one
// batch at most). A store with no file (in memory) cannot be opened twice:
// there each step borrows the shared connection instead.
class PassStore {
 public:
  explicit PassStore(db::DbState& shared) : shared_(shared) {}

  std::expected<void, std::string> open(const std::shared_ptr<const db::EncryptionKey>& key) {
    auto file = on_store(shared_, [](db::Connection& conn) -> std::expected<std::string, std::string> {
      const char* name = sqlite3_db_filename(conn.raw(), "main");
      return std::string(name != nullptr ? name : "");
    });
    if (!file) return std::unexpected(file.error());
    if (file->empty()) return {};
    auto conn = db::init_db(std::filesystem::path(*file).parent_path());
    if (!conn) return std::unexpected("failed to open the store for the encryption pass: " + conn.error().message());
    conn->set_field_key(key);
    own_.emplace(std::move(*conn));
    return {};
  }

  template <class F>
  auto run(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
    if (own_) return f(*own_);
    return on_store(shared_, std::forward<F>(f));
  }

 private:
  db::DbState& shared_;
  std::optional<db::Connection> own_;
};

struct PassPlan {
  std::vector<const ProtectedColumnInfo*> columns;  // those with plain values
  int64_t total = 0;
  bool marked = false;
};

std::expected<PassPlan, std::string> plan_pass(db::Connection& conn) {
  PassPlan plan;
  for (const ProtectedColumnInfo& p : db::protected_columns()) {
    if (!table_present(conn, p)) continue;
    auto plain = count_plain(conn, p);
    if (!plain) return std::unexpected(plain.error());
    plan.total += *plain;
    if (*plain > 0) plan.columns.push_back(&p);
  }
  plan.marked = pending_marked(conn);
  return plan;
}

using Report = std::function<void(EncryptionProgress)>;

// Encrypts what is still plain, batch by batch, then finishes the pass.
// Does nothing when nothing is plain and no pass is marked pending.
std::expected<void, std::string> run_pass(db::DbState& db, const std::shared_ptr<const db::EncryptionKey>& key,
                                         const Report& report) {
  PassStore store(db);
  if (auto opened = store.open(key); !opened) return opened;
  auto plan = store.run(plan_pass);
  if (!plan) return std::unexpected(plan.error());
  if (plan->total == 0 && !plan->marked) return {};
  int64_t done = 0;
  report({.phase = "encrypting", .done = 0, .total = plan->total});
  for (const ProtectedColumnInfo* p : plan->columns) {
    for (Batch batch; batch.more;) {
      auto next = store.run([&](db::Connection& conn) { return encrypt_batch(*key, conn, *p, batch.last_rowid); });
      if (!next) return std::unexpected(next.error());
      batch = *next;
      done += batch.encrypted;
      // Rows written plain after the count (none through a keyed connection) still count.
      plan->total = std::max(plan->total, done);
      if (batch.encrypted > 0) report({.phase = "encrypting", .done = done, .total = plan->total});
    }
  }
  report({.phase = "compacting", .done = done, .total = plan->total});
  return store.run(finish_pass);
}

// Runs a pass for the state, which the caller marked running: keeps its
// progress, clears running (and pending on success) at the end, and
// reports the end when the pass did anything.
std::expected<void, std::string> run_pass_for(EncryptionState& state, db::DbState& db,
                                              const std::shared_ptr<const db::EncryptionKey>& key,
                                              const EncryptionProgressFn& progress) {
  bool reported = false;
  EncryptionProgress last;
  auto report = [&](EncryptionProgress step) {
    if (auto held = state.lock()) {
      (*held)->done = step.done;
      (*held)->total = step.total;
    }
    reported = true;
    last = step;
    if (progress) progress(step);
  };
  auto result = run_pass(db, key, report);
  if (auto held = state.lock()) {
    (*held)->running = false;
    (*held)->pending = !result.has_value();
  }
  if (!result) {
    encryption_log()->error("field encryption pass failed: {}", result.error());
    if (progress) progress({.phase = "failed", .done = last.done, .total = last.total, .error = result.error()});
  } else if (reported) {
    encryption_log()->info("field encryption pass finished: {} values encrypted", last.done);
    if (progress) progress({.phase = "finished", .done = last.done, .total = last.total});
  }
  return result;
}

}  // namespace

std::expected<std::optional<db::EncryptionKey>, std::string> load_key_from_secret_store(
    const std::shared_ptr<pal::SecretStore>& secret_store) {
  auto stored = secret_store->get(kEncryptionKeyService, kSecretStoreAccount);
  if (!stored) return std::unexpected("keychain read failed: " + stored.error());
  if (!*stored) return std::optional<db::EncryptionKey>{};
  auto key = db::EncryptionKey::from_base64(**stored);
  db::wipe_text(**stored);
  if (!key) return std::unexpected(key.error());
  return std::optional<db::EncryptionKey>{std::move(*key)};
}

std::expected<void, std::string> store_key_in_secret_store(const db::EncryptionKey& key,
                                                       const std::shared_ptr<pal::SecretStore>& secret_store) {
  std::string text = key.to_base64();
  auto stored = secret_store->set(kEncryptionKeyService, kSecretStoreAccount, text);
  db::wipe_text(text);
  if (!stored) return std::unexpected("keychain store failed: " + stored.error());
  return {};
}

std::expected<db::EncryptionKey, std::string> get_or_create_key(const std::shared_ptr<pal::SecretStore>& secret_store) {
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return std::move(**loaded);
  auto key = db::EncryptionKey::generate();
  if (!key) return std::unexpected(key.error());
  if (auto stored = store_key_in_secret_store(*key, secret_store); !stored) return std::unexpected(stored.error());
  encryption_log()->info("created a new field-encryption key in the system secret store");
  return key;
}

std::expected<void, std::string> migrate_encryption_columns(db::Connection& conn) {
  for (const ProtectedColumnInfo& p : db::protected_columns()) {
    if (!table_present(conn, p)) continue;
    auto present = has_column(conn, p.table, p.nonce);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    if (auto added = conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT;", p.table, p.nonce)); !added) {
      return std::unexpected(fmt::format("failed to add {} to {}: {}", p.nonce, p.table, added.error().message()));
    }
  }
  if (auto migrated = db::migrate_protected_text_index(conn); !migrated) {
    return std::unexpected(std::string(kIndexError) + migrated.error().message());
  }
  if (auto cleared = db::clear_encrypted_minutes_content(conn); !cleared) {
    return std::unexpected(std::string(kIndexError) + cleared.error().message());
  }
  auto seeded = db::seed_encryption_enabled_row(conn);
  if (!seeded) return std::unexpected("failed to seed encryption preference: " + seeded.error().message());
  return {};
}

std::expected<void, std::string> encrypt_plaintext_column(const db::EncryptionKey& key, db::Connection& conn,
                                                          std::string_view table, std::string_view column) {
  const ProtectedColumnInfo* p = find_protected(table, column);
  if (p == nullptr) return std::unexpected(fmt::format("not an encrypted column: {}.{}", table, column));
  for (Batch batch; batch.more;) {
    auto next = encrypt_batch(key, conn, *p, batch.last_rowid);
    if (!next) return std::unexpected(next.error());
    batch = *next;
  }
  return {};
}

OrderedJson to_json(const EncryptionProgress& progress) {
  OrderedJson out = {{"phase", progress.phase}, {"done", progress.done}, {"total", progress.total}};
  if (progress.phase == "failed") out["error"] = progress.error;
  return out;
}

FieldEncryption load_field_encryption(db::Connection& conn, const std::shared_ptr<pal::SecretStore>& secret_store) {
  FieldEncryption out;
  out.unreadable = unreadable_count(conn);
  bool on = db::encryption_switched_on(conn);
  if (!on && older_pass_interrupted(conn)) {
    encryption_log()->warn("field encryption was stopped part-way through being turned on; switching it on to finish it");
    auto marked = mark_switched_on(conn);
    if (!marked) encryption_log()->error("failed to switch field encryption on: {}", marked.error());
    on = marked.has_value();
  }
  if (!on) return out;
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) {
    encryption_log()->error("failed to load encryption key from Keychain: {}", loaded.error());
  } else if (!*loaded) {
    encryption_log()->warn("field encryption is on but its key is not in the system secret store");
  } else {
    out.key = install_field_key(conn, std::move(**loaded));
    out.pending = true;  // finish_encryption completes whatever is still plain
    return out;
  }
  out.key_missing = true;
  return out;
}

std::expected<void, std::string> enable_encryption(EncryptionState& state, db::DbState& db,
                                                   const std::shared_ptr<pal::SecretStore>& secret_store,
                                                   const EncryptionProgressFn& progress) {
  std::shared_ptr<const db::EncryptionKey> key;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(held.error().message());
    FieldEncryption& s = **held;
    if (s.running) return std::unexpected(std::string("field encryption is already being turned on"));
    if (s.key && !s.pending) return {};
    key = s.key;
    if (!key) {
      auto was_on = on_store(db, [](db::Connection& conn) -> std::expected<bool, std::string> {
        return db::encryption_switched_on(conn);
      });
      if (!was_on) return std::unexpected(was_on.error());
      auto created = key_for_enabling(*was_on, secret_store);
      if (!created) return std::unexpected(created.error());
      auto switched = on_store(db, [&](db::Connection& conn) { return switch_on(conn, std::move(*created), *was_on); });
      if (!switched) return std::unexpected(switched.error());
      key = std::move(*switched);
      encryption_log()->info("field encryption switched on; encrypting the stored text");
    }
    s = FieldEncryption{.key = key, .key_missing = false, .pending = true, .running = true};
  }
  return run_pass_for(state, db, key, progress);
}

std::expected<void, std::string> finish_encryption(EncryptionState& state, db::DbState& db,
                                                   const EncryptionProgressFn& progress) {
  std::shared_ptr<const db::EncryptionKey> key;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(held.error().message());
    FieldEncryption& s = **held;
    if (!s.key || !s.pending || s.running) return {};
    s.running = true;
    s.done = s.total = 0;
    key = s.key;
  }
  return run_pass_for(state, db, key, progress);
}

std::shared_ptr<const db::EncryptionKey> install_field_key(db::Connection& conn, db::EncryptionKey key) {
  auto shared = std::make_shared<const db::EncryptionKey>(std::move(key));
  conn.set_field_key(shared);
  return shared;
}

std::expected<void, std::string> attach_field_key(EncryptionState& state, db::Connection& conn) {
  auto key = current_field_key(state);
  if (!key) return std::unexpected(key.error());
  if (*key != nullptr) conn.set_field_key(std::move(*key));
  return {};
}

std::expected<std::shared_ptr<const db::EncryptionKey>, std::string> current_field_key(EncryptionState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  return (*held)->key;
}

db::ReadConnection::KeySource field_key_source(std::function<EncryptionState*()> state) {
  return [state = std::move(state)]() -> std::expected<std::shared_ptr<const db::EncryptionKey>, std::string> {
    EncryptionState* now = state();
    if (now == nullptr) return nullptr;
    return current_field_key(*now);
  };
}

std::expected<int64_t, CommandError> start_new_field_key(EncryptionState& state, db::DbState& db,
                                                         const std::shared_ptr<pal::SecretStore>& secret_store) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  FieldEncryption& s = **held;
  // A new key over one still held would leave every encrypted value unreadable.
  if (s.key || !s.key_missing) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, "the field-encryption key is not missing"});
  }
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) {
    // The item is back (the secret store was only locked or away): no value is lost.
    auto installed = on_store(db, [&](db::Connection& conn) -> std::expected<std::shared_ptr<const db::EncryptionKey>, std::string> {
      return install_field_key(conn, std::move(**loaded));
    });
    if (!installed) return std::unexpected(installed.error());
    s.key = std::move(*installed);
    s.key_missing = false;
    s.pending = true;
    encryption_log()->info("field-encryption key found in the system secret store again");
    return 0;
  }
  auto key = db::EncryptionKey::generate();
  if (!key) return std::unexpected(key.error());
  if (auto stored = store_key_in_secret_store(*key, secret_store); !stored) return std::unexpected(stored.error());
  using Marked = std::pair<std::shared_ptr<const db::EncryptionKey>, int64_t>;
  auto marked = on_store(db, [&](db::Connection& conn) -> std::expected<Marked, CommandError> {
    const auto failed = [](const db::DbError& e) {
      return std::unexpected(command_error(e).prefixed("failed to mark the unreadable values: "));
    };
    auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
    if (!tx) return failed(tx.error());
    auto count = db::mark_lost_key_values(conn);
    if (!count) return failed(count.error());
    const int64_t total = unreadable_count(conn) + *count;
    auto kept = db::replace_row(conn, kUnreadableKey, std::to_string(total));
    if (!kept) return failed(kept.error());
    if (auto committed = tx->commit(); !committed) return failed(committed.error());
    auto shared = install_field_key(conn, std::move(*key));
    auto audited = audit::log_audit(conn, "", audit::AuditAction::SettingsChanged, "encryption", "field_level",
                             fmt::format(R"({{"action":"new_key","unreadable_values":{}}})", *count));
    if (!audited) encryption_log()->warn("audit log failed for the new encryption key: {}", audited.error());
    return std::pair{std::move(shared), total};
  });
  if (!marked) return std::unexpected(marked.error());
  s.key = std::move(marked->first);
  s.key_missing = false;
  s.pending = true;
  s.unreadable = marked->second;
  encryption_log()->warn("field encryption restarted under a new key; {} values encrypted under the lost key stay unreadable",
                         marked->second);
  return marked->second;
}

std::expected<bool, std::string> is_encryption_enabled(EncryptionState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  return (*held)->key != nullptr;
}

}  // namespace quil::security

namespace quil::security::cmd {

CommandResult enable_encryption(EncryptionState& state, db::DbState& db,
                                const std::shared_ptr<pal::SecretStore>& secret_store,
                                const EncryptionProgressFn& progress) {
  auto done = security::enable_encryption(state, db, secret_store, progress);
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

CommandResult is_encryption_enabled(EncryptionState& state) {
  auto enabled = security::is_encryption_enabled(state);
  if (!enabled) return std::unexpected(enabled.error());
  return OrderedJson(*enabled);
}

CommandResult get_encryption_status(EncryptionState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  const FieldEncryption& s = **held;
  return OrderedJson{{"enabled", s.key != nullptr}, {"key_missing", s.key_missing}, {"encrypting", s.running},
                     {"done", s.done}, {"total", s.total}, {"unreadable", s.unreadable}};
}

CommandResult start_new_encryption_key(EncryptionState& state, db::DbState& db,
                                       const std::shared_ptr<pal::SecretStore>& secret_store) {
  auto marked = security::start_new_field_key(state, db, secret_store);
  if (!marked) return std::unexpected(marked.error());
  return OrderedJson{{"unreadable", *marked}};
}

}  // namespace quil::security::cmd
