// The voice-typing dictionary (table dictionary: reading -> term) and what
// a finished meeting teaches it: capitalised English words and long
// katakana words of the transcript become entries of source 'meeting'.
//
// Harvest rule: English words are an ASCII capital followed by two or more
// ASCII letters, standing between Unicode word boundaries (so "Projectを"
// is no word), not on the stop list ("The", "This", "With", ...), stored
// with their lower-case form as reading and the first spelling met as
// term; katakana words are runs of four or more of U+30A1..U+30F6 and the
// prolonged sound mark U+30FC, stored as both reading and term. Readings
// the dictionary already holds, and repeats within the transcript, are
// skipped. Works on the connection its caller lends it; no lock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::voice_dictionary {

// reading -> term of every row with a non-empty reading (the row read last
// wins for a repeated reading; unreadable rows skipped). Empty when the
// table cannot be read.
std::unordered_map<std::string, std::string> load_voice_dictionary(db::Connection& conn);

// The (reading, term) pairs the rule takes from transcript, English words
// first, each in text order; readings in known are left out.
std::vector<std::pair<std::string, std::string>> harvest_meeting_vocabulary(
    std::string_view transcript, const std::unordered_map<std::string, std::string>& known);

// Harvests the transcript into the dictionary (INSERT OR IGNORE, source
// 'meeting'); a failed insert is skipped. Logs "Level 2: extracted {n}
// terms from meeting {id}" when there was any.
void extract_meeting_vocabulary(db::Connection& conn, std::string_view meeting_id, std::string_view transcript);

}  // namespace quil::voice_dictionary
