#include "db/protected_text.hpp"

#include <fmt/format.h>

#include "db/schema.hpp"
#include "security/encryption.hpp"

namespace quil::db {
namespace {

struct ColumnNames {
  std::string_view table;
  std::string_view qualified;
  std::string_view nonce;
};

ColumnNames names_of(ProtectedColumn column) {
  switch (column) {
    case ProtectedColumn::SegmentText: return {"segments", "segments.text", "text_nonce"};
    case ProtectedColumn::DictationText: return {"dictation_history", "dictation_history.text", "text_nonce"};
    case ProtectedColumn::NotesSummary: return {"notes", "notes.summary", "summary_nonce"};
    case ProtectedColumn::NotesActionItems: return {"notes", "notes.action_items", "action_items_nonce"};
  }
  return {"", "", ""};
}

// A failed probe reads as "no nonce column": the plain statements then run
// and report the store's own error if the file is unusable.
bool file_has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare_cached("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) return false;
  (*stmt)->bind(1, table).bind(2, column);
  auto row = (*stmt)->step();
  bool found = row && *row;
  (*stmt)->reset();
  return found;
}

// Nested in whatever transaction the caller has open, all or nothing.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& conn) {
    if (auto done = conn.exec_batch("SAVEPOINT protected_text_index"); !done) return std::unexpected(done.error());
    return Savepoint(conn);
  }
  Savepoint(Savepoint&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (conn_ != nullptr) {
      (void)conn_->exec_batch("ROLLBACK TO protected_text_index; RELEASE protected_text_index");
    }
  }
  Result<void> release() {
    auto done = conn_->exec_batch("RELEASE protected_text_index");
    if (done) conn_ = nullptr;
    return done;
  }

 private:
  explicit Savepoint(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

Result<int64_t> count_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

}  // namespace

ProtectedText::ProtectedText(Connection& conn, ProtectedColumn column)
    : column_(column), key_(conn.field_key()) {
  ColumnNames names = names_of(column);
  has_nonce_ = file_has_column(conn, names.table, names.nonce);
}

std::string_view ProtectedText::name() const { return names_of(column_).qualified; }

std::string_view ProtectedText::nonce_column() const { return names_of(column_).nonce; }

std::string_view ProtectedText::nonce_or_null() const { return has_nonce_ ? nonce_column() : "NULL"; }

Result<std::string> ProtectedText::open(std::string value, const std::optional<std::string>& nonce) const {
  if (!nonce) return value;
  if (!key_) {
    return std::unexpected(
        DbError::encryption(fmt::format("{} is encrypted and the field-encryption key is not loaded", name())));
  }
  auto plain = security::decrypt_field(*key_, value, *nonce);
  if (!plain) {
    return std::unexpected(DbError::encryption(fmt::format("cannot decrypt {}: {}", name(), plain.error())));
  }
  return std::move(*plain);
}

Result<std::optional<std::string>> ProtectedText::open(std::optional<std::string> value,
                                                       const std::optional<std::string>& nonce) const {
  if (!value) return std::optional<std::string>();
  auto plain = open(std::move(*value), nonce);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

Result<StoredText> ProtectedText::seal(std::string_view plain) const {
  if (!key_) return StoredText{std::string(plain), std::nullopt};
  if (!has_nonce_) {
    return std::unexpected(DbError::encryption(
        fmt::format("cannot encrypt {}: the file has no {} column", name(), nonce_column())));
  }
  auto sealed = security::encrypt_field(*key_, plain);
  if (!sealed) {
    return std::unexpected(DbError::encryption(fmt::format("cannot encrypt {}: {}", name(), sealed.error())));
  }
  return StoredText{std::move(sealed->first), std::move(sealed->second)};
}

Result<void> migrate_protected_text_index(Connection& conn) {
  auto current = count_of(conn, schema::kSegmentsFtsTriggersProbe);
  if (!current) return std::unexpected(current.error());
  if (*current == 3) return {};
  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return std::unexpected(savepoint.error());
  if (auto done = conn.exec_batch(schema::kSegmentsFtsSkipEncrypted); !done) return done;
  // Rows encrypted under the old triggers left their ciphertext in the
  // index, where the new delete trigger would never reach it.
  auto encrypted = count_of(conn, "SELECT EXISTS (SELECT 1 FROM segments WHERE text_nonce IS NOT NULL)");
  if (!encrypted) return std::unexpected(encrypted.error());
  if (*encrypted != 0) {
    if (auto done = conn.exec_batch(schema::kSegmentsFtsRebuildPlain); !done) return done;
  }
  return savepoint->release();
}

Result<void> clear_encrypted_minutes_content(Connection& conn) {
  auto cleared = conn.execute(
      "UPDATE minutes_fts SET content = '' WHERE content <> '' "
      "AND meeting_id IN (SELECT meeting_id FROM notes WHERE summary_nonce IS NOT NULL)");
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

}  // namespace quil::db
