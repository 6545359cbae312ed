// The history of finished dictations (table dictation_history): what was
// pasted, how long the user spoke, a word count for mixed Japanese and
// English text and the trigger style ('hands_free' or 'type'), plus the
// usage statistics the settings page shows. The text column may be
// encrypted at rest; it is sealed and opened here.
//
// Store operations work on a borrowed connection; the command bodies lock
// DbState for their whole run and answer the broken lock's text
// ("poisoned lock: another task failed inside") when it is broken.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::type_mode {

struct DictationEntry {
  int64_t id = 0;
  std::string text;
  std::optional<double> duration_sec;
  std::optional<int64_t> word_count;
  std::string mode;
  std::string created_at;  // "YYYY-MM-DD HH:MM:SS", UTC, as stored
};

struct DictationStats {
  int64_t total_words = 0;
  double total_duration_sec = 0.0;
  int64_t total_sessions = 0;
  double avg_wpm = 0.0;
  int64_t sessions_today = 0;
  int64_t sessions_this_week = 0;
  double avg_duration_sec = 0.0;
};

OrderedJson to_json(const DictationEntry& entry);  // keys in field order
OrderedJson to_json(const DictationStats& stats);

// Words of mixed text: whitespace-separated pieces made only of ASCII,
// plus every kana (U+3040..U+30FF) and CJK ideograph (U+4E00..U+9FFF).
int64_t dictation_word_count(std::string_view text);

// Inserts one row; the caller holds the store lock. Error: "failed to save
// dictation history: {}".
std::expected<void, std::string> save_dictation_to_db(db::Connection& conn, std::string_view text,
                                                      double duration_sec, std::string_view mode);

// The commands' reads and deletes answer the store's failures with the
// store's text and kind (a broken lock: its own text, Storage).
//
// Newest first, at most limit rows (absent: 100; negative: all). Errors:
// the store's; no partial list.
std::expected<std::vector<DictationEntry>, CommandError> get_dictation_history(std::optional<int64_t> limit,
                                                                               db::DbState& state);

// One aggregate over the whole table. The week starts seven days before
// the next Sunday (today when it is one) at now's time of day.
std::expected<DictationStats, CommandError> get_dictation_stats(
    db::DbState& state, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::expected<void, CommandError> delete_dictation(int64_t id, db::DbState& state);
std::expected<void, CommandError> clear_dictation_history(db::DbState& state);

}  // namespace quil::type_mode
