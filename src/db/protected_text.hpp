// Protected text columns: how the store reads and writes the columns that
// at-rest field encryption covers (security/encryption.hpp). They are every
// column that holds what was said in a meeting or written about it:
//   segments.text, segments.words_json, dictation_history.text,
//   notes.summary, .action_items, .decisions, .suggestions, .open_topics,
//   .key_numbers, .entities, .raw_json, meetings.user_notes,
//   action_items_tracker.task, .description, .subtasks_json,
//   sync_queue.data (device-sync payloads carry the same text),
//   action_items_tracker.assignee (the names of the people in a meeting),
//   dictionary.term, .reading (words lifted from transcripts),
//   segments.speaker (speaker names),
//   action_item_user_marks.notes_task (the notes' wording of an item the
//   user edited).
// Titles (meetings.title, action_items_tracker.meeting_title) stay in clear:
// the meeting list and the minutes index need them.
//
// Each has a nonce column beside it (<column>_nonce) once the encryption
// migration has run. A row whose nonce is NULL holds plain text (written
// before encryption was turned on); a row whose nonce is set holds the
// envelope of encryption.hpp.
//
// The key travels on the connection (Connection::field_key). A write
// through a connection that carries it stores the envelope. A write through
// one that does not stores plain text and clears the nonce, so a rewritten
// value never sits beside a stale nonce -- but only while encryption is off:
// while the preference encryption_enabled reads "true" a write without the
// key is refused rather than put plain text beside the ciphertext:
//   "cannot store <table>.<column>: field encryption is on but its key is not loaded"
// Reads give back plain text either way. An encrypted value that cannot be
// opened fails the read with a DbError of kind Encryption; the store never
// hands out ciphertext, nor a placeholder that a later save could write
// over the real value:
//   "<table>.<column> is encrypted and the field-encryption key is not loaded"
//   "cannot decrypt <table>.<column>: <decrypt_field's error>"
//
// A file the migration has not reached (no nonce column) is read and
// written as plain text; a write with a key there fails ("cannot encrypt
// <table>.<column>: the file has no <nonce column> column") rather than
// store ciphertext that nothing marks as such.
//
// Full-text indexes never hold encrypted values, neither as ciphertext nor
// as plain text: segments_fts indexes a segment only while its text_nonce
// is NULL (migrate_protected_text_index), and minutes_fts holds an empty
// content for notes whose summary is encrypted. Transcript search decrypts
// and matches encrypted segments itself (search/search.hpp).
//
// Every reader and writer of these columns goes through ProtectedText or
// ProtectedFields (segments.cpp, notes.cpp, meetings.cpp, search.cpp,
// action_items/tracker.cpp, action_items/item_views.cpp, db/change_journal.cpp,
// asr/dictionary.cpp, voice_dictionary/meeting_vocabulary.cpp,
// voice_dictionary/dictionary_entries.cpp, type_mode/dictation_history.cpp,
// pipeline/context_loaders.cpp, pipeline/speaker_rename.cpp).
//
// Thread-safety: as the connection's.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::db {

enum class ProtectedColumn {
  SegmentText,
  DictationText,
  NotesSummary,
  NotesActionItems,
  SegmentWords,
  NotesDecisions,
  NotesSuggestions,
  NotesOpenTopics,
  NotesKeyNumbers,
  NotesEntities,
  NotesRawJson,
  MeetingUserNotes,
  TrackerTask,
  TrackerDescription,
  TrackerSubtasks,
  SyncQueueData,
  TrackerAssignee,
  DictionaryTerm,
  DictionaryReading,
  SegmentSpeaker,
  TrackerNotesTask,
};

struct ProtectedColumnInfo {
  ProtectedColumn id;
  std::string_view table;
  std::string_view column;
  std::string_view nonce;  // column + "_nonce"
  // The table is made by its own module at start-up (action_items_tracker),
  // so a bare file may lack it; the migration and the encryption pass skip
  // it while it is missing.
  bool table_may_be_missing = false;
  // The column holds JSON text, so no placeholder text stands in for a
  // value that cannot be read (see kLostKeyNoncePrefix).
  bool json = false;
};

// A value encrypted under a key that was lost for good: its nonce column
// holds this prefix before the nonce (mark_lost_key_values), so the value
// stays as it was (should the old key ever be found) and the store knows it
// cannot be opened. Such a value reads as kUnreadableText (JSON columns as
// NULL), is never re-encrypted by the pass, and is replaced by the next
// write of its field.
inline constexpr std::string_view kLostKeyNoncePrefix = "lost:";
inline constexpr std::string_view kUnreadableText = "（暗号化の鍵が失われたため、この内容は読めません）";

// Every protected column, in the order the migration and the encryption
// pass take them (the first four as the store has always had them). These
// names are the only identifiers the encryption code puts into SQL.
std::span<const ProtectedColumnInfo> protected_columns();
const ProtectedColumnInfo& info_of(ProtectedColumn column);

// Whether the preference encryption_enabled reads exactly "true". A missing
// row, a failed read or any other text ("TRUE", "1") is off.
bool encryption_switched_on(Connection& conn);

// Whether meeting text is to be kept out of log lines on this connection:
// it carries the field key, or the preference says encryption is on (its
// key may be missing). Log lines then carry ids and counts instead.
bool text_is_protected(Connection& conn);

// What a writer puts into a protected column and its nonce column.
struct StoredText {
  std::string value;
  std::optional<std::string> nonce;  // NULL for plain text
};

// One protected column as seen through one connection: whether the file
// has its nonce column, whether encryption is switched on, and which key
// (if any) the connection carries, all looked up once when made. Make one
// per store operation; it keeps a shared handle on the key, no copy of it.
class ProtectedText {
 public:
  ProtectedText(Connection& conn, ProtectedColumn column);

  // "segments.text", "notes.summary", ...
  std::string name() const;
  std::string_view column() const;
  // "text_nonce", "summary_nonce", ...
  std::string_view nonce_column() const;
  bool has_nonce_column() const { return has_nonce_; }
  // The nonce column's name when the file has it, otherwise "NULL": the
  // expression a select list puts beside the value.
  std::string_view nonce_or_null() const;

  // The plain text of a stored value: the value itself when the nonce is
  // absent, kUnreadableText when the nonce marks a lost key, otherwise the
  // value decrypted with the connection's key.
  Result<std::string> open(std::string value, const std::optional<std::string>& nonce) const;
  // The same, with a NULL value staying NULL, and a value under a lost key
  // read as NULL in a JSON column.
  Result<std::optional<std::string>> open(std::optional<std::string> value,
                                          const std::optional<std::string>& nonce) const;

  // What to store for plain: its envelope when the connection carries a
  // key, otherwise the text itself with no nonce. Errors: "cannot encrypt
  // <name>: <reason>", and the refusal above while encryption is on and
  // the key is not loaded.
  Result<StoredText> seal(std::string_view plain) const;
  // True when seal() encrypts.
  bool encrypts() const { return key_ != nullptr; }
  // True when seal() gives back the text itself with no nonce.
  bool stores_plain() const { return key_ == nullptr && !switched_on_; }

 private:
  ProtectedColumn column_;
  bool has_nonce_ = false;
  bool switched_on_ = false;
  std::shared_ptr<const db::EncryptionKey> key_;
};

// Several protected columns of one table that one statement writes or
// reads. Column lists put each column's nonce column right after it, so a
// statement's placeholders and result columns follow the order given:
//   ProtectedFields f(conn, {ProtectedColumn::TrackerDescription, ProtectedColumn::TrackerSubtasks});
//   auto stmt = conn.prepare("UPDATE action_items_tracker SET " + f.assignments(2) + " WHERE id = ?1");
//   stmt->bind(1, id);
//   if (auto bound = f.bind(*stmt, 2, {description, subtasks}); !bound) ...
class ProtectedFields {
 public:
  ProtectedFields(Connection& conn, std::initializer_list<ProtectedColumn> columns);

  const ProtectedText& operator[](size_t i) const { return columns_[i]; }

  // Writing. "a, a_nonce, b": the columns with the nonce columns the file has.
  std::string columns() const;
  // "?first, ?first+1, ...": one placeholder per entry of columns().
  std::string placeholders(int first) const;
  // "a = ?first, a_nonce = ?first+1, b = ?first+2".
  std::string assignments(int first) const;
  // "a = excluded.a, a_nonce = excluded.a_nonce, ...", for upserts.
  std::string excluded() const;
  // Seals one value per column (nullopt stays NULL with a NULL nonce) and
  // binds the results in columns() order from placeholder first on. The
  // first seal() error is answered and nothing more is bound.
  Result<void> bind(Statement& stmt, int first, std::initializer_list<std::optional<std::string_view>> values) const;

  // Reading. "a, a_nonce, b, NULL": two result columns per column.
  std::string selected() const;
  // The plain values of a row read with selected() from result column
  // first on, one per column (NULL stays nullopt); an encrypted value that
  // cannot be opened fails the whole row.
  Result<std::vector<std::optional<std::string>>> open(const Statement& stmt, int first) const;

 private:
  std::vector<ProtectedText> columns_;
};

// Marks every value encrypted under the current key (nonce set) as
// encrypted under a lost key: its nonce gets kLostKeyNoncePrefix. Values
// already marked stay as they are. One transaction (none when the caller
// has one open). Answers how many values it marked.
Result<int64_t> mark_lost_key_values(Connection& conn);

// Makes the segments' full-text index leave encrypted rows out: replaces
// the three segments_fts triggers with ones that index a row only while its
// text_nonce is NULL, and when rows are already encrypted (by a build whose
// triggers indexed ciphertext) rebuilds the index from the plain rows
// alone. Adds the partial index idx_segments_encrypted, which lets search
// find the encrypted rows without a full scan. Needs segments.text_nonce.
// Runs in one transaction (none when the caller has one open); on an
// up-to-date file nothing changes.
Result<void> migrate_protected_text_index(Connection& conn);

// Empties the content of the minutes_fts row of every meeting whose notes
// summary is encrypted (notes.summary_nonce set), keeping its title, so the
// minutes index holds neither the ciphertext nor the plain text of an
// encrypted summary. Needs notes.summary_nonce; changes nothing when no
// such row has content.
Result<void> clear_encrypted_minutes_content(Connection& conn);

// After text was encrypted in place: builds both full-text indexes afresh,
// segments_fts from the plain segments only and minutes_fts from its rows
// (encrypted summaries emptied first), so no page of either index keeps the
// terms of text indexed before it was encrypted (removed entries otherwise
// stay in older index segments until a merge). One transaction (none when
// the caller has one open).
Result<void> rebuild_indexes_without_encrypted_text(Connection& conn);

// Rewrites the whole file (VACUUM), so no freed page or free space inside
// a page keeps an old value, then copies the write-ahead log into the file
// and truncates it (wal_checkpoint(TRUNCATE)), so the log keeps no earlier
// page either. Must run outside a transaction. When another connection's
// reader keeps the log from being emptied, the error reads "the
// write-ahead log is still in use by another connection".
Result<void> rewrite_store_file(Connection& conn);

}  // namespace quil::db
