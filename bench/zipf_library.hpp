// A second benchmark library whose words follow a Zipf-like spread: 10,000
// meetings with 100 segments each (1,000,000 segments), every segment a run
// of words drawn from 20,000 generated Japanese-looking words (two to five
// characters from a shared pool of kana and kanji, so words share
// trigrams as real ones do) with Zipf-Mandelbrot weights tuned so that the
// commonest word is in about one segment of ten. Unlike the meeting-talk
// library (meeting_library.hpp), whose vocabulary the search code was tuned
// on, many words here are common at once.
//
// Deterministic (its own fixed seed), built once into a cached file under
// /tmp keyed by its format version; later runs reuse it. 2% of the meetings
// are in the trash.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quil::bench {

// The words by rank, the commonest first (the same list on every machine).
const std::vector<std::string>& zipf_words();

// Query words at ranks spread evenly on a log scale, commonest first: words
// of exactly two characters (chars == 2) or of three or more (chars == 3).
std::vector<std::string> zipf_queries(size_t chars);

// How the library's segments were written: 500 meetings a transaction
// (which leaves the index in few, large pieces), or one meeting a
// transaction, as the application stores each meeting's transcript, which
// leaves the index in many small pieces that merge only now and then.
enum class ZipfWrites { Bulk, PerMeeting };

// The cached library's folder (quil.db inside), built first when missing or
// incomplete (a few minutes). Each way of writing has its own folder.
std::filesystem::path zipf_library_dir(ZipfWrites writes = ZipfWrites::Bulk);

}  // namespace quil::bench
