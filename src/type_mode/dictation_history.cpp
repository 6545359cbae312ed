#include "type_mode/dictation_history.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "db/protected_text.hpp"
#include "util/json_fields.hpp"
#include "util/white_space.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace quil::type_mode {
namespace {

std::string history_stamp(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

// A broken lock of the shared connection, in the lock's own words: the
// store could not be used.
CommandError history_lock_error(const util::LockError& e) { return CommandError{ErrorKind::Storage, e.message()}; }

}  // namespace

OrderedJson to_json(const DictationEntry& e) {
  return QUIL_JSON_FIELDS(e, id, text, duration_sec, word_count, mode, created_at);
}

OrderedJson to_json(const DictationStats& s) {
  return QUIL_JSON_FIELDS(s, total_words, total_duration_sec, total_sessions, avg_wpm, sessions_today,
                          sessions_this_week, avg_duration_sec);
}

int64_t dictation_word_count(std::string_view text) {
  int64_t count = 0;
  for (std::string_view piece : util::split_white_space(text)) {
    if (std::ranges::all_of(piece, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) ++count;
  }
  for (char32_t c : voice_dictionary::to_code_points(text)) {
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) ++count;
  }
  return count;
}

std::expected<void, std::string> save_dictation_to_db(db::Connection& conn, std::string_view text,
                                                      double duration_sec, std::string_view mode) {
  const db::ProtectedFields fields(conn, {db::ProtectedColumn::DictationText});
  auto stmt = conn.prepare(fmt::format(
      "INSERT INTO dictation_history (duration_sec, word_count, mode, {}) VALUES (?1, ?2, ?3, {})", fields.columns(),
      fields.placeholders(4)));
  if (!stmt) return std::unexpected("failed to save dictation history: " + stmt.error().message());
  stmt->bind(1, duration_sec).bind(2, dictation_word_count(text)).bind(3, mode);
  if (auto bound = fields.bind(*stmt, 4, {text}); !bound) {
    return std::unexpected("failed to save dictation history: " + bound.error().message());
  }
  if (auto done = stmt->run(); !done) return std::unexpected("failed to save dictation history: " + done.error().message());
  return {};
}

std::expected<std::vector<DictationEntry>, CommandError> get_dictation_history(std::optional<int64_t> limit,
                                                                               db::DbState& state) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(history_lock_error(conn.error()));
  const db::ProtectedFields fields(**conn, {db::ProtectedColumn::DictationText});
  auto stmt = (*conn)->prepare(fmt::format(
      "SELECT id, {}, duration_sec, word_count, mode, created_at FROM dictation_history ORDER BY created_at DESC "
      "LIMIT ?1",
      fields.selected()));
  if (!stmt) return std::unexpected(command_error(stmt.error()));
  stmt->bind(1, limit.value_or(100));
  std::vector<DictationEntry> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(command_error(more.error()));
    if (!*more) break;
    db::RowReader row(*stmt);
    DictationEntry e;
    e.id = row.integer(0);
    auto opened = fields.open(*stmt, 1);
    if (!opened) return std::unexpected(command_error(opened.error()));
    if (!(*opened)[0]) return std::unexpected(CommandError{ErrorKind::Storage, "dictation_history.text is NULL"});
    e.text = std::move(*(*opened)[0]);
    e.duration_sec = stmt->column_opt_double(3);
    e.word_count = stmt->column_opt_int(4);
    e.mode = row.text(5);
    e.created_at = row.text(6);
    if (row.failed()) return std::unexpected(command_error(row.error()));
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<DictationStats, CommandError> get_dictation_stats(db::DbState& state,
                                                                std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const weekday wd{sys_days(day)};
  const auto to_sunday = days((7 - wd.c_encoding()) % 7);
  const auto week_start = now + to_sunday - days(7);
  auto conn = state.lock();
  if (!conn) return std::unexpected(history_lock_error(conn.error()));
  auto stmt = (*conn)->prepare(
      "SELECT COALESCE(SUM(word_count), 0), COALESCE(SUM(duration_sec), 0.0), COUNT(*), "
      "COALESCE(AVG(CASE WHEN duration_sec > 0 THEN word_count * 60.0 / duration_sec ELSE 0.0 END), 0.0), "
      "COALESCE(SUM(substr(created_at, 1, 10) = ?1), 0), COALESCE(SUM(created_at >= ?2), 0) "
      "FROM dictation_history");
  if (!stmt) return std::unexpected(command_error(stmt.error()));
  stmt->bind(1, fmt::format("{:%Y-%m-%d}", sys_days(day))).bind(2, history_stamp(week_start));
  auto row = stmt->step();
  if (!row) return std::unexpected(command_error(row.error()));
  DictationStats s;
  s.total_words = stmt->column_int(0);
  s.total_duration_sec = stmt->column_double(1);
  s.total_sessions = stmt->column_int(2);
  s.avg_wpm = stmt->column_double(3);
  s.sessions_today = stmt->column_int(4);
  s.sessions_this_week = stmt->column_int(5);
  s.avg_duration_sec = s.total_sessions > 0 ? s.total_duration_sec / static_cast<double>(s.total_sessions) : 0.0;
  return s;
}

std::expected<void, CommandError> delete_dictation(int64_t id, db::DbState& state) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(history_lock_error(conn.error()));
  if (auto done = (*conn)->execute("DELETE FROM dictation_history WHERE id = ?1", id); !done) {
    return std::unexpected(command_error(done.error()));
  }
  return {};
}

std::expected<void, CommandError> clear_dictation_history(db::DbState& state) {
  auto conn = state.lock();
  if (!conn) return std::unexpected(history_lock_error(conn.error()));
  if (auto done = (*conn)->execute("DELETE FROM dictation_history"); !done) return std::unexpected(command_error(done.error()));
  return {};
}

}  // namespace quil::type_mode
