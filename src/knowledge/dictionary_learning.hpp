// Corrections the user makes to a meeting's text (the text the system
// produced, the text put in its place, and the kind of text: `field`), and
// the dictionary terms learned from them: once the same original has been
// corrected to the same text twice, by corrections of speaker names
// ("speaker_name") or of terms ("term") in any mix and in any meetings, the
// corrected text becomes a dictionary term (source "auto_correction", no
// user, no reading, context "Auto-learned from correction of '<original>'"),
// unless some dictionary row already holds it; either way the pair's
// corrections are marked applied, so they are not counted again. Texts are
// compared exactly: case and surrounding spaces make another pair.
//
// This learning is apart from voice typing's (type_mode/correction_learning),
// which counts the language model's rewrites of a dictation.
//
// Every operation works on a borrowed connection; the commands hold the
// DbState lock for the insert and the learning pass together.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::knowledge {

struct Correction {
  std::string id;
  std::string meeting_id;
  std::string field;
  std::string original;
  std::string corrected;
  bool applied = false;
  std::string created_at;  // set by the store
};

// Stores the correction verbatim (applied 0, the store's time).
// "Failed to record correction: {}" (an id that exists already included).
std::expected<void, std::string> record_correction(db::Connection& conn, const Correction& correction);

// One learning pass over the unapplied corrections; answers how many terms
// it added. No transaction: pairs learned before a failure stay learned.
// Errors: "Failed to query correction patterns: {}", "Failed to read
// correction patterns: {}", "Failed to insert corrected term: {}", "Failed
// to mark corrections as applied: {}".
std::expected<int64_t, std::string> apply_corrections_to_dictionary(db::Connection& conn);

// Of the user's meetings created in the last `days` days (not in the
// trash), the number that got a correction in that period, divided by
// their number; 0 without such meetings. Not capped at 1: a correction in
// the period to an older meeting counts above only. A negative days finds
// nothing (0). Errors: "Failed to count meetings: {}", "Failed to count
// corrected meetings: {}".
std::expected<double, std::string> get_correction_rate(db::Connection& conn, std::string_view user_id, int64_t days);

}  // namespace quil::knowledge
