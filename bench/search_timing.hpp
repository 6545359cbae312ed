// Timed transcript searches and the plain LIKE scan they are measured
// against: the loops the search benchmarks share. Each repetition of a
// benchmark runs the next query of its list (each loop keeps its own turn),
// and its time in milliseconds is added to that query's samples.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "meeting_library.hpp"

namespace quil::bench {

using QueryTimes = std::map<std::string, std::vector<double>>;

// SELECT ... WHERE text LIKE '%query%' over every segment, read to the end.
void time_like_scans(benchmark::State& state, db::Connection& conn, QueryTimes& times,
                     const std::vector<std::string>& queries);

// search::search_transcripts at its default limit; a query without hits
// fails the benchmark.
void time_searches(benchmark::State& state, db::Connection& conn, QueryTimes& times,
                   const std::vector<std::string>& queries);

// One LIKE scan of the query over every segment, read to the end; its
// milliseconds (0 when the statement cannot be made).
double like_scan_ms(db::Connection& conn, const std::string& query);

// Up to `count` phrases a user copies out of a transcript: one of `starts`
// and the three characters after it in a segment (of a meeting outside the
// trash) picked by rng among the ids 1..1,000,000 of the libraries, so the
// phrase's first trigram is as common as its start and the phrase itself
// in few segments. Each phrase once: `taken` keeps them apart.
std::vector<std::string> sample_phrases(db::Connection& conn, const std::vector<std::string>& starts, size_t count,
                                        Rng& rng, std::set<std::string>& taken);

// The table of fresh searches by class: its head, then a row per class of
// its searches' p50, p95, p99 and maximum, its LIKE scans' p50 and that
// p50's ratio to the searches' p95.
void print_fresh_head();
void print_fresh_row(const char* name, const std::vector<double>& search_ms, const std::vector<double>& like_ms);

// Up to `count` words of pool drawn by rng without repetition, none of
// those `taken` already; each drawn is taken.
std::vector<std::string> draw_words(std::vector<std::string> pool, size_t count, Rng& rng, std::set<std::string>& taken);

// Merges the index of the store on conn into one piece, step by step as
// the application's start-up merges it; a step that fails ends the program
// as a fixture that could not be made. The number of pieces it was in.
int64_t merge_index_as_start_up(db::Connection& conn);

}  // namespace quil::bench
