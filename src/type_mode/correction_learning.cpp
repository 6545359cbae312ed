#include "type_mode/correction_learning.hpp"

#include "db/protected_text.hpp"
#include "preferences/preferences.hpp"
#include "util/log.hpp"
#include "voice_dictionary/dictionary_entries.hpp"

namespace quil::type_mode {
namespace {

bool learning_switched_on(db::Connection& conn) {
  auto prefs = preferences::load_preferences(conn);
  return !prefs || prefs->dictionary_learning_level > 0;
}

// Counts one sighting; on the third and later registers the pair once.
bool learning_step(db::Connection& conn, const std::pair<std::string, std::string>& pair, const char* mode) {
  const auto& [reading, term] = pair;
  if (!voice_dictionary::learnable_correction(reading, term)) return false;
  if (!record_auto_learn_candidate(conn, reading, term)) return false;
  auto log = util::logger("quil::type_mode");
  if (db::text_is_protected(conn)) {
    log->info("type-mode [{}]: auto-registering a correction", mode);
  } else {
    log->info("type-mode [{}]: auto-registering '{}' → '{}'", mode, reading, term);
  }
  (void)voice_dictionary::insert_dictionary_pair(conn, reading, term, "auto-correction");
  return true;
}

}  // namespace

bool record_auto_learn_candidate(db::Connection& conn, std::string_view reading, std::string_view term) {
  auto counted = conn.execute(
      "INSERT INTO auto_learn_candidates (reading, term, count, last_seen) VALUES (?1, ?2, 1, datetime('now')) "
      "ON CONFLICT(reading, term) DO UPDATE SET count = count + 1, last_seen = datetime('now')",
      reading, term);
  if (!counted) return false;
  auto stmt = conn.prepare("SELECT count FROM auto_learn_candidates WHERE reading = ?1 AND term = ?2");
  if (!stmt) return false;
  stmt->bind_all(reading, term);
  auto row = stmt->step();
  if (!row || !*row) return false;
  return stmt->column_int(0) >= 3;
}

bool learn_correction_balance(db::DbState& state, const std::pair<std::string, std::string>& pair) {
  auto conn = state.lock();
  if (!conn || !learning_switched_on(**conn)) return false;
  return learning_step(**conn, pair, "balance");
}

void learn_corrections_quality(db::DbState& state, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto conn = state.lock();
  if (!conn || !learning_switched_on(**conn)) return;
  for (const auto& pair : pairs) (void)learning_step(**conn, pair, "quality");
}

}  // namespace quil::type_mode
