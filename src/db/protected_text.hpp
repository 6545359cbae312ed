// Protected text columns: how the store reads and writes the four columns
// that at-rest field encryption covers (security/encryption.hpp):
// segments.text, dictation_history.text, notes.summary, notes.action_items.
//
// Each has a nonce column beside it (<column>_nonce) once the encryption
// migration has run. A row whose nonce is NULL holds plain text (written
// before encryption was turned on, or through a connection without the
// key); a row whose nonce is set holds the envelope of encryption.hpp.
//
// The key travels on the connection (Connection::field_key). A write
// through a connection that carries it stores the envelope; a write through
// one that does not stores plain text and clears the nonce, so a rewritten
// value never sits beside a stale nonce. Reads give back plain text either
// way. An encrypted value that cannot be opened fails the read with a
// DbError of kind Encryption; the store never hands out ciphertext, nor a
// placeholder that a later save could write over the real value:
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
// and matches encrypted segments itself (db/search.hpp).
//
// Every reader and writer of these columns goes through ProtectedText
// (segments.cpp, notes.cpp, search.cpp today; dictation history has none
// yet). Device-sync changes carry the plain text.
//
// Thread-safety: as the connection's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::db {

enum class ProtectedColumn { SegmentText, DictationText, NotesSummary, NotesActionItems };

// What a writer puts into a protected column and its nonce column.
struct StoredText {
  std::string value;
  std::optional<std::string> nonce;  // NULL for plain text
};

// One protected column as seen through one connection: whether the file
// has its nonce column and which key (if any) the connection carries,
// both looked up once when made. Make one per store operation; it keeps a
// shared handle on the key, no copy of it.
class ProtectedText {
 public:
  ProtectedText(Connection& conn, ProtectedColumn column);

  // "segments.text", "dictation_history.text", "notes.summary",
  // "notes.action_items".
  std::string_view name() const;
  // "text_nonce", "summary_nonce", "action_items_nonce".
  std::string_view nonce_column() const;
  bool has_nonce_column() const { return has_nonce_; }
  // The nonce column's name when the file has it, otherwise "NULL": the
  // expression a select list puts beside the value.
  std::string_view nonce_or_null() const;

  // The plain text of a stored value: the value itself when the nonce is
  // absent, otherwise the value decrypted with the connection's key.
  Result<std::string> open(std::string value, const std::optional<std::string>& nonce) const;
  // The same, with a NULL value staying NULL.
  Result<std::optional<std::string>> open(std::optional<std::string> value,
                                          const std::optional<std::string>& nonce) const;

  // What to store for plain: its envelope when the connection carries a
  // key, otherwise the text itself with no nonce. Errors: "cannot encrypt
  // <name>: <reason>".
  Result<StoredText> seal(std::string_view plain) const;
  // True when seal() encrypts.
  bool encrypts() const { return key_ != nullptr; }

 private:
  ProtectedColumn column_;
  bool has_nonce_ = false;
  std::shared_ptr<const security::EncryptionKey> key_;
};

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

}  // namespace quil::db
