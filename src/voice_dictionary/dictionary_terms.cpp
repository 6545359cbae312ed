#include "voice_dictionary/dictionary_terms.hpp"

#include <fmt/format.h>

#include "db/protected_text.hpp"

namespace quil::voice_dictionary {
namespace {

// Term and reading may be encrypted: selected last, each beside its nonce.
constexpr std::string_view kDictionaryTermSelect = "SELECT id, user_id, context, source, created_at, {} FROM dictionary WHERE ";
constexpr int kDictionaryTermFirstProtected = 5;

db::ProtectedFields dictionary_term_fields(db::Connection& conn) {
  return db::ProtectedFields(conn, {db::ProtectedColumn::DictionaryTerm, db::ProtectedColumn::DictionaryReading});
}
// Rows made within one second share created_at; the later row still comes first.
constexpr std::string_view kDictionaryTermOrder = " ORDER BY created_at DESC, id DESC";

}  // namespace

std::expected<int64_t, CommandError> insert_term(db::Connection& conn, const DictionaryTerm& term) {
  const db::ProtectedFields words = dictionary_term_fields(conn);
  auto inserted = [&]() -> db::Result<void> {
    auto stmt = conn.prepare(fmt::format("INSERT INTO dictionary (user_id, context, source, {}) VALUES (?1, ?2, ?3, {})",
                                         words.columns(), words.placeholders(4)));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(term.user_id, term.context, term.source);
    std::optional<std::string_view> reading;
    if (term.reading) reading = *term.reading;
    if (auto bound = words.bind(*stmt, 4, {std::string_view(term.term), reading}); !bound) return bound;
    return stmt->run();
  }();
  if (!inserted) return std::unexpected(command_error(inserted.error()).prefixed("Failed to insert dictionary term: "));
  return conn.last_insert_rowid();
}

std::expected<std::vector<DictionaryTerm>, CommandError> get_terms(db::Connection& conn,
                                                                   const std::optional<std::string>& owner) {
  const db::ProtectedFields words = dictionary_term_fields(conn);
  std::string sql = fmt::format(fmt::runtime(kDictionaryTermSelect), words.selected()) + (owner ? "user_id = ?1" : "user_id IS NULL") +
                    std::string(kDictionaryTermOrder);
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(command_error(stmt.error()).prefixed("Failed to prepare query: "));
  if (owner) stmt->bind(1, *owner);
  std::vector<DictionaryTerm> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(command_error(row.error()).prefixed("Failed to query dictionary: "));
    if (!*row) return out;
    db::RowReader r(*stmt);
    (void)r.text(kDictionaryTermFirstProtected);  // the term is required text
    DictionaryTerm term{.id = r.integer(0),
                        .user_id = r.opt_text(1),
                        .term = {},
                        .reading = {},
                        .context = r.opt_text(2),
                        .source = r.text(3),
                        .created_at = r.text(4)};
    if (r.failed()) return std::unexpected(command_error(r.error()).prefixed("Failed to read row: "));
    auto opened = words.open(*stmt, kDictionaryTermFirstProtected);
    if (!opened) return std::unexpected(command_error(opened.error()).prefixed("Failed to read row: "));
    term.term = (*opened)[0].value_or("");
    term.reading = std::move((*opened)[1]);
    out.push_back(std::move(term));
  }
}

std::expected<void, CommandError> delete_term(db::Connection& conn, int64_t id) {
  auto deleted = conn.execute("DELETE FROM dictionary WHERE id = ?1", id);
  if (!deleted) return std::unexpected(command_error(deleted.error()).prefixed("Failed to delete dictionary term: "));
  if (*deleted == 0) return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("No dictionary term found with id {}", id)});
  return {};
}

std::vector<DictionaryTerm> readable_terms_of_user(db::Connection& conn, std::string_view user_id) {
  std::vector<DictionaryTerm> terms;
  // Term and reading in clear: a row that cannot be opened is left out.
  const db::ProtectedFields words(conn, {db::ProtectedColumn::DictionaryTerm, db::ProtectedColumn::DictionaryReading});
  auto stmt = conn.prepare(fmt::format("SELECT context, {} FROM dictionary WHERE user_id = ?1", words.selected()));
  if (!stmt) return terms;
  stmt->bind(1, user_id);
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (!stmt->required_text(1)) continue;
    auto opened = words.open(*stmt, 1);
    if (!opened || !(*opened)[0]) continue;
    DictionaryTerm term;
    term.term = std::move(*(*opened)[0]);
    term.reading = std::move((*opened)[1]);
    term.context = stmt->column_opt_text(0);
    terms.push_back(std::move(term));
  }
  return terms;
}

}  // namespace quil::voice_dictionary
