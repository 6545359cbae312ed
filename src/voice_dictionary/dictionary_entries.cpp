#include "voice_dictionary/dictionary_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "db/protected_text.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace quil::voice_dictionary {
namespace {

auto entries_log() { return util::logger("quil::voice_dictionary"); }

CommandError entries_lock_error(const util::LockError& e) { return CommandError{ErrorKind::Storage, "DB lock: " + e.message()}; }

struct EntriesRow {
  int64_t id;
  std::string reading;
  std::string term;
};

// Every row with a non-empty reading, opened; rows that cannot be read or
// opened are left out. Errors: the store's when the query fails.
db::Result<std::vector<EntriesRow>> entries_rows(db::Connection& conn) {
  const db::ProtectedFields words(conn, {db::ProtectedColumn::DictionaryReading, db::ProtectedColumn::DictionaryTerm});
  auto stmt = conn.prepare(fmt::format(
      "SELECT id, {} FROM dictionary WHERE reading IS NOT NULL AND reading != '' ORDER BY id", words.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<EntriesRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto opened = words.open(*stmt, 1);
    if (!opened || !(*opened)[0] || !(*opened)[1]) continue;
    rows.push_back({stmt->column_int(0), std::move(*(*opened)[0]), std::move(*(*opened)[1])});
  }
  return rows;
}

bool entries_is_punctuation(char32_t c) {
  return c == U'、' || c == U'。' || c == U'，' || c == U'．' || c == U'！' || c == U'？';
}

std::string entries_encode(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) util::append_utf8(out, c);
  return out;
}

bool entries_keep_segment(std::u32string_view chars, const std::string& bytes) {
  return bytes.size() >= 2 && !std::ranges::all_of(chars, entries_is_punctuation);
}

}  // namespace

db::Result<bool> insert_dictionary_pair(db::Connection& conn, std::string_view reading, std::string_view term,
                                        std::string_view source) {
  auto rows = entries_rows(conn);
  if (!rows) return std::unexpected(rows.error());
  if (std::ranges::any_of(*rows, [&](const EntriesRow& r) { return r.reading == reading && r.term == term; })) {
    return false;
  }
  const db::ProtectedFields words(conn, {db::ProtectedColumn::DictionaryReading, db::ProtectedColumn::DictionaryTerm});
  auto stmt = conn.prepare(fmt::format("INSERT INTO dictionary (source, {}) VALUES (?1, {})", words.columns(),
                                       words.placeholders(2)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source);
  if (auto bound = words.bind(*stmt, 2, {reading, term}); !bound) return std::unexpected(bound.error());
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  return true;
}

std::expected<bool, std::string> dictionary_has_term(db::Connection& conn, std::string_view term) {
  const db::ProtectedText words(conn, db::ProtectedColumn::DictionaryTerm);
  // Plain terms are compared by SQL; encrypted ones only once opened.
  auto stmt = conn.prepare(fmt::format("SELECT term, {0} FROM dictionary WHERE term = ?1 OR {0} IS NOT NULL",
                                       words.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error().message());
  stmt->bind(1, term);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error().message());
    if (!*more) return false;
    auto opened = words.open(stmt->column_text(0), stmt->column_opt_text(1));
    if (opened && *opened == term) return true;
  }
}

std::expected<void, std::string> insert_dictionary_term(db::Connection& conn, std::string_view term,
                                                        std::string_view context, std::string_view source) {
  const db::ProtectedFields words(conn, {db::ProtectedColumn::DictionaryTerm});
  auto stmt = conn.prepare(fmt::format("INSERT INTO dictionary (user_id, reading, context, source, {}) "
                                       "VALUES (NULL, NULL, ?1, ?2, {})",
                                       words.columns(), words.placeholders(3)));
  if (!stmt) return std::unexpected(stmt.error().message());
  stmt->bind(1, context).bind(2, source);
  if (auto bound = words.bind(*stmt, 3, {term}); !bound) return std::unexpected(bound.error().message());
  if (auto done = stmt->run(); !done) return std::unexpected(done.error().message());
  return {};
}

std::expected<void, CommandError> add_dictionary_entry(db::DbState& state, std::string_view reading,
                                                       std::string_view term) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(entries_lock_error(conn.error()));
  auto added = insert_dictionary_pair(**conn, reading, term, "auto-suggest");
  if (!added) return std::unexpected(command_error(added.error()).prefixed("Insert failed: "));
  if (db::text_is_protected(**conn)) {
    entries_log()->info("dictionary auto-suggest: added an entry");
  } else {
    entries_log()->info("dictionary auto-suggest: added '{}' → '{}'", reading, term);
  }
  return {};
}

std::expected<void, CommandError> delete_dictionary_entry(db::DbState& state, std::string_view reading) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(entries_lock_error(conn.error()));
  auto rows = entries_rows(**conn);
  if (!rows) return std::unexpected(command_error(rows.error()).prefixed("Delete failed: "));
  for (const auto& row : *rows) {
    if (row.reading != reading) continue;
    if (auto done = (*conn)->execute("DELETE FROM dictionary WHERE id = ?1", row.id); !done) {
      return std::unexpected(command_error(done.error()).prefixed("Delete failed: "));
    }
  }
  if (db::text_is_protected(**conn)) {
    entries_log()->info("dictionary: deleted entry");
  } else {
    entries_log()->info("dictionary: deleted entry with reading '{}'", reading);
  }
  return {};
}

std::expected<std::vector<DictionaryEntry>, CommandError> list_dictionary_entries(db::DbState& state) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(entries_lock_error(conn.error()));
  const db::ProtectedFields words(**conn,
                                  {db::ProtectedColumn::DictionaryReading, db::ProtectedColumn::DictionaryTerm});
  auto stmt = (*conn)->prepare(fmt::format(
      "SELECT {}, source FROM dictionary WHERE reading IS NOT NULL AND reading != '' ORDER BY id", words.selected()));
  if (!stmt) return std::unexpected(command_error(stmt.error()).prefixed("Query failed: "));
  std::vector<DictionaryEntry> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(command_error(more.error()).prefixed("Query failed: "));
    if (!*more) break;
    auto opened = words.open(*stmt, 0);
    if (!opened) return std::unexpected(command_error(opened.error()).prefixed("Row read failed: "));
    auto source = stmt->required_text(4);
    if (!source) return std::unexpected(command_error(source.error()).prefixed("Row read failed: "));
    if (!(*opened)[1]) return std::unexpected(CommandError{ErrorKind::Storage, "Row read failed: term is NULL"});
    out.emplace_back(std::move(*(*opened)[0]), std::move(*(*opened)[1]), std::move(*source));
  }
  return out;
}

std::expected<uint32_t, CommandError> add_calendar_names_to_dictionary(db::DbState& state,
                                                                       const std::vector<std::string>& names) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(entries_lock_error(conn.error()));
  uint32_t added = 0;
  for (const auto& name : names) {
    std::string_view trimmed = util::trim_white_space(name);
    if (trimmed.empty()) continue;
    auto done = insert_dictionary_pair(**conn, util::unicode_lower(trimmed), trimmed, "calendar");
    if (done && *done) ++added;
  }
  if (added > 0) entries_log()->info("Level 3: added {} calendar names to dictionary", added);
  return added;
}

std::vector<SuggestionPair> extract_dictionary_suggestions(std::string_view local, std::string_view polished) {
  const std::u32string a = to_code_points(local), b = to_code_points(polished);
  const size_t la = a.size(), lb = b.size();
  std::vector<SuggestionPair> out;
  if (la == 0) return out;
  const std::u32string_view av(a), bv(b);
  // One alignment step from a mismatch at (i, j): a resynchronisation over
  // a surplus on either side, or else one character of each side.
  auto step = [&](size_t i, size_t j) {
    const size_t nb = std::min<size_t>(3, lb - j), na = std::min<size_t>(3, la - i);
    for (size_t k = 1; k <= 29; ++k) {
      if (la - i >= 2 && lb - j >= 2) {
        size_t u = i + k;
        if (u < la && nb <= la - u && av.substr(u, nb) == bv.substr(j, nb)) return std::pair{u, j};
      }
      if (la - i >= 2) {
        size_t v = j + k;
        if (v < lb && na <= lb - v && bv.substr(v, na) == av.substr(i, na)) return std::pair{i, v};
      }
    }
    return std::pair{std::min(i + 1, la), j + 1};
  };
  size_t i = 0, j = 0;
  while (i < la && j < lb) {
    if (a[i] == b[j]) {
      ++i, ++j;
      continue;
    }
    // Each step from a mismatch is judged on its own: a resynchronisation
    // leaves one side empty and is dropped, so what remains are the
    // single-character substitutions outside ASCII.
    const auto [next_i, next_j] = step(i, j);
    std::u32string_view ls = av.substr(i, next_i - i), ps = bv.substr(j, next_j - j);
    std::string lt = entries_encode(ls), pt = entries_encode(ps);
    if (entries_keep_segment(ls, lt) && entries_keep_segment(ps, pt)) out.emplace_back(std::move(lt), std::move(pt));
    i = next_i, j = next_j;
  }
  return out;
}

bool learnable_correction(std::string_view reading, std::string_view term) {
  return util::utf8_length(reading) >= 2 && util::utf8_length(term) >= 2 && reading != term;
}

}  // namespace quil::voice_dictionary
