// Learning from the language model's corrections: after a polish changed
// a dictation, each (recognised, corrected) pair is counted, and a pair
// seen for the third time becomes a dictionary entry (source
// 'auto-correction') -- once, however often it is seen after that.
//
// Only corrections of at least two characters on both sides are counted:
// a single-character reading would rewrite that character wherever it
// occurs in later dictations. Nothing is learnt while the preference
// dictionary_learning_level is 0 or less (a store whose preferences cannot
// be read counts as learning on).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace quil::type_mode {

// Balance mode: one pair; true when it was registered now. False when the
// store's lock is broken or learning is off.
bool learn_correction_balance(db::DbState& state, const std::pair<std::string, std::string>& pair);

// Quality mode: every pair in order under one lock of the store.
void learn_corrections_quality(db::DbState& state, const std::vector<std::pair<std::string, std::string>>& pairs);

// Counts one more sighting of (reading, term) in auto_learn_candidates;
// true from the third sighting on. False on any failure (the table missing
// included). The caller holds the connection.
bool record_auto_learn_candidate(db::Connection& conn, std::string_view reading, std::string_view term);

}  // namespace quil::type_mode
