#include "db/protected_text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/db.hpp"
#include "db/field_cipher.hpp"
#include "db/preference_rows.hpp"

namespace quil::db {
namespace {

// Counts the segments_fts triggers (3 when current) that already leave
// encrypted segments (text_nonce set) out of the index.
const std::string_view kSegmentsFtsTriggersProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
    "AND name IN ('segments_ai', 'segments_ad', 'segments_au') AND sql LIKE '%text_nonce IS NULL%'";

// Replaces the segments_fts triggers with ones that index a segment only
// while its text_nonce is NULL, and adds the partial index of encrypted
// segments. Needs segments.text_nonce.
const std::string_view kSegmentsFtsSkipEncrypted = R"SQL(
DROP TRIGGER IF EXISTS segments_ai;
DROP TRIGGER IF EXISTS segments_ad;
DROP TRIGGER IF EXISTS segments_au;
CREATE TRIGGER segments_ai AFTER INSERT ON segments WHEN new.text_nonce IS NULL BEGIN
  INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER segments_ad AFTER DELETE ON segments WHEN old.text_nonce IS NULL BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', old.id, old.text);
END;
CREATE TRIGGER segments_au AFTER UPDATE OF id, text, text_nonce ON segments
WHEN old.id IS NOT new.id OR old.text IS NOT new.text OR old.text_nonce IS NOT new.text_nonce BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', old.id, old.text WHERE old.text_nonce IS NULL;
  INSERT INTO segments_fts(rowid, text) SELECT new.id, new.text WHERE new.text_nonce IS NULL;
END;
CREATE INDEX IF NOT EXISTS idx_segments_encrypted ON segments(meeting_id, start_sec) WHERE text_nonce IS NOT NULL;
)SQL";

// Empties segments_fts and fills it again from the plain segments only.
const std::string_view kSegmentsFtsRebuildPlain = R"SQL(
INSERT INTO segments_fts(segments_fts) VALUES('delete-all');
INSERT INTO segments_fts(rowid, text) SELECT id, text FROM segments WHERE text_nonce IS NULL;
)SQL";

constexpr ProtectedColumnInfo kColumns[] = {
    {ProtectedColumn::SegmentText, "segments", "text", "text_nonce"},
    {ProtectedColumn::DictationText, "dictation_history", "text", "text_nonce"},
    {ProtectedColumn::NotesSummary, "notes", "summary", "summary_nonce"},
    {ProtectedColumn::NotesActionItems, "notes", "action_items", "action_items_nonce", false, true},
    {ProtectedColumn::SegmentWords, "segments", "words_json", "words_json_nonce", false, true},
    {ProtectedColumn::NotesDecisions, "notes", "decisions", "decisions_nonce", false, true},
    {ProtectedColumn::NotesSuggestions, "notes", "suggestions", "suggestions_nonce", false, true},
    {ProtectedColumn::NotesOpenTopics, "notes", "open_topics", "open_topics_nonce", false, true},
    {ProtectedColumn::NotesKeyNumbers, "notes", "key_numbers", "key_numbers_nonce", false, true},
    {ProtectedColumn::NotesEntities, "notes", "entities", "entities_nonce", false, true},
    {ProtectedColumn::NotesRawJson, "notes", "raw_json", "raw_json_nonce", false, true},
    {ProtectedColumn::MeetingUserNotes, "meetings", "user_notes", "user_notes_nonce"},
    {ProtectedColumn::TrackerTask, "action_items_tracker", "task", "task_nonce", true},
    {ProtectedColumn::TrackerDescription, "action_items_tracker", "description", "description_nonce", true},
    {ProtectedColumn::TrackerSubtasks, "action_items_tracker", "subtasks_json", "subtasks_json_nonce", true, true},
    {ProtectedColumn::SyncQueueData, "sync_queue", "data", "data_nonce", false, true},
    {ProtectedColumn::TrackerAssignee, "action_items_tracker", "assignee", "assignee_nonce", true},
    {ProtectedColumn::DictionaryTerm, "dictionary", "term", "term_nonce"},
    {ProtectedColumn::DictionaryReading, "dictionary", "reading", "reading_nonce"},
    {ProtectedColumn::SegmentSpeaker, "segments", "speaker", "speaker_nonce"},
    {ProtectedColumn::TrackerNotesTask, "action_item_user_marks", "notes_task", "notes_task_nonce", true},
};

// A failed probe reads as "no nonce column": the plain statements then run
// and report the store's own error if the file is unusable. Asked of the
// connection's loaded schema, not through a statement: every queued sync
// change asks it, and the nonce columns appear only when encryption is
// switched on, so the answer cannot be kept.
bool file_has_column(Connection& conn, std::string_view table, std::string_view column) {
  const std::string table_name(table);
  const std::string column_name(column);
  return sqlite3_table_column_metadata(conn.raw(), nullptr, table_name.c_str(), column_name.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<int64_t> count_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

// entry(name, n) for every column a write sets -- each value column, then
// its nonce column when the file has it -- joined by ", ".
template <class Entry>
std::string join_written(const std::vector<ProtectedText>& columns, Entry entry) {
  std::string out;
  int n = 0;
  for (const ProtectedText& c : columns) {
    for (std::string_view name : {c.column(), c.has_nonce_column() ? c.nonce_column() : std::string_view()}) {
      if (name.empty()) continue;
      if (!out.empty()) out += ", ";
      out += entry(name, n++);
    }
  }
  return out;
}

}  // namespace

std::span<const ProtectedColumnInfo> protected_columns() { return kColumns; }

const ProtectedColumnInfo& info_of(ProtectedColumn column) {
  for (const ProtectedColumnInfo& info : kColumns) {
    if (info.id == column) return info;
  }
  return kColumns[0];  // unreachable: every enumerator has its row
}

bool encryption_switched_on(Connection& conn) { return encryption_enabled_row_true(conn); }

bool text_is_protected(Connection& conn) { return conn.field_key() != nullptr || encryption_switched_on(conn); }

ProtectedText::ProtectedText(Connection& conn, ProtectedColumn column)
    : column_(column), key_(conn.field_key()) {
  const ProtectedColumnInfo& info = info_of(column);
  has_nonce_ = file_has_column(conn, info.table, info.nonce);
  switched_on_ = key_ == nullptr && encryption_switched_on(conn);  // only a write without the key asks
}

std::string ProtectedText::name() const {
  const ProtectedColumnInfo& info = info_of(column_);
  return fmt::format("{}.{}", info.table, info.column);
}

std::string_view ProtectedText::column() const { return info_of(column_).column; }

std::string_view ProtectedText::nonce_column() const { return info_of(column_).nonce; }

std::string_view ProtectedText::nonce_or_null() const { return has_nonce_ ? nonce_column() : "NULL"; }

Result<std::string> ProtectedText::open(std::string value, const std::optional<std::string>& nonce) const {
  if (!nonce) return value;
  if (nonce->starts_with(kLostKeyNoncePrefix)) return std::string(kUnreadableText);
  if (!key_) {
    return std::unexpected(
        DbError::encryption(fmt::format("{} is encrypted and the field-encryption key is not loaded", name())));
  }
  auto plain = db::decrypt_field(*key_, value, *nonce);
  if (!plain) {
    return std::unexpected(DbError::encryption(fmt::format("cannot decrypt {}: {}", name(), plain.error())));
  }
  return std::move(*plain);
}

Result<std::optional<std::string>> ProtectedText::open(std::optional<std::string> value,
                                                       const std::optional<std::string>& nonce) const {
  if (!value) return std::optional<std::string>();
  if (nonce && nonce->starts_with(kLostKeyNoncePrefix) && info_of(column_).json) return std::optional<std::string>();
  auto plain = open(std::move(*value), nonce);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

Result<StoredText> ProtectedText::seal(std::string_view plain) const {
  if (!key_) {
    if (switched_on_) {
      return std::unexpected(DbError::encryption(
          fmt::format("cannot store {}: field encryption is on but its key is not loaded", name())));
    }
    return StoredText{std::string(plain), std::nullopt};
  }
  if (!has_nonce_) {
    return std::unexpected(DbError::encryption(
        fmt::format("cannot encrypt {}: the file has no {} column", name(), nonce_column())));
  }
  auto sealed = db::encrypt_field(*key_, plain);
  if (!sealed) {
    return std::unexpected(DbError::encryption(fmt::format("cannot encrypt {}: {}", name(), sealed.error())));
  }
  return StoredText{std::move(sealed->first), std::move(sealed->second)};
}

ProtectedFields::ProtectedFields(Connection& conn, std::initializer_list<ProtectedColumn> columns) {
  columns_.reserve(columns.size());
  for (ProtectedColumn column : columns) columns_.emplace_back(conn, column);
}

std::string ProtectedFields::columns() const {
  return join_written(columns_, [](std::string_view name, int) { return std::string(name); });
}

std::string ProtectedFields::placeholders(int first) const {
  return join_written(columns_, [first](std::string_view, int n) { return fmt::format("?{}", first + n); });
}

std::string ProtectedFields::assignments(int first) const {
  return join_written(columns_,
                      [first](std::string_view name, int n) { return fmt::format("{} = ?{}", name, first + n); });
}

std::string ProtectedFields::excluded() const {
  return join_written(columns_, [](std::string_view name, int) { return fmt::format("{0} = excluded.{0}", name); });
}

Result<void> ProtectedFields::bind(Statement& stmt, int first,
                                   std::initializer_list<std::optional<std::string_view>> values) const {
  auto value = values.begin();
  for (const ProtectedText& c : columns_) {
    // Plain text is bound as it is, without a sealed copy of it.
    if (c.stores_plain() && value != values.end() && *value) {
      stmt.bind(first++, **value);
      if (c.has_nonce_column()) stmt.bind(first++, nullptr);
      ++value;
      continue;
    }
    std::optional<StoredText> stored;
    if (value != values.end() && *value) {
      auto sealed = c.seal(**value);
      if (!sealed) return std::unexpected(sealed.error());
      stored = std::move(*sealed);
    }
    if (stored) {
      stmt.bind(first++, stored->value);
    } else {
      stmt.bind(first++, nullptr);
    }
    if (c.has_nonce_column()) stmt.bind(first++, stored ? stored->nonce : std::nullopt);
    if (value != values.end()) ++value;
  }
  return {};
}

std::string ProtectedFields::selected() const {
  std::string out;
  for (const ProtectedText& c : columns_) {
    out += fmt::format("{}{}, {}", out.empty() ? "" : ", ", c.column(), c.nonce_or_null());
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> ProtectedFields::open(const Statement& stmt, int first) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(columns_.size());
  for (const ProtectedText& c : columns_) {
    auto plain = c.open(stmt.column_opt_text(first), stmt.column_opt_text(first + 1));
    if (!plain) return std::unexpected(plain.error());
    out.push_back(std::move(*plain));
    first += 2;
  }
  return out;
}

Result<int64_t> mark_lost_key_values(Connection& conn) {
  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return std::unexpected(savepoint.error());
  int64_t marked = 0;
  for (const ProtectedColumnInfo& p : kColumns) {
    if (p.table_may_be_missing && !sqlite_table_exists(conn, p.table)) continue;
    if (!file_has_column(conn, p.table, p.nonce)) continue;
    auto changed = conn.execute(fmt::format("UPDATE {0} SET {1} = ?1 || {1} WHERE {1} IS NOT NULL "
                                            "AND substr({1}, 1, length(?1)) <> ?1",
                                            p.table, p.nonce),
                                kLostKeyNoncePrefix);
    if (!changed) return std::unexpected(changed.error());
    marked += *changed;
  }
  if (auto done = savepoint->release(); !done) return std::unexpected(done.error());
  return marked;
}

Result<void> migrate_protected_text_index(Connection& conn) {
  auto current = count_of(conn, kSegmentsFtsTriggersProbe);
  if (!current) return std::unexpected(current.error());
  if (*current == 3) return {};
  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return std::unexpected(savepoint.error());
  if (auto done = conn.exec_batch(kSegmentsFtsSkipEncrypted); !done) return done;
  // Rows encrypted under the old triggers left their ciphertext in the
  // index, where the new delete trigger would never reach it.
  auto encrypted = count_of(conn, "SELECT EXISTS (SELECT 1 FROM segments WHERE text_nonce IS NOT NULL)");
  if (!encrypted) return std::unexpected(encrypted.error());
  if (*encrypted != 0) {
    if (auto done = conn.exec_batch(kSegmentsFtsRebuildPlain); !done) return done;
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

Result<void> rebuild_indexes_without_encrypted_text(Connection& conn) {
  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return std::unexpected(savepoint.error());
  if (auto done = clear_encrypted_minutes_content(conn); !done) return done;
  if (auto done = conn.exec_batch(kSegmentsFtsRebuildPlain); !done) return done;
  if (auto done = conn.exec_batch("INSERT INTO minutes_fts(minutes_fts) VALUES ('rebuild')"); !done) return done;
  return savepoint->release();
}

Result<void> rewrite_store_file(Connection& conn) {
  if (auto done = conn.exec_batch("VACUUM"); !done) return done;
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (*row && stmt->column_int(0) != 0) {
    return std::unexpected(DbError{DbError::Kind::Sqlite, SQLITE_BUSY,
                                   "the write-ahead log is still in use by another connection"});
  }
  return {};
}

}  // namespace quil::db
