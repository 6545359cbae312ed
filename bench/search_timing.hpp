// Timed transcript searches and the plain LIKE scan they are measured
// against: the loops the search benchmarks share. Each repetition of a
// benchmark runs the next query of its list (each loop keeps its own turn),
// and its time in milliseconds is added to that query's samples.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::bench {

using QueryTimes = std::map<std::string, std::vector<double>>;

// SELECT ... WHERE text LIKE '%query%' over every segment, read to the end.
void time_like_scans(benchmark::State& state, db::Connection& conn, QueryTimes& times,
                     const std::vector<std::string>& queries);

// search::search_transcripts at its default limit; a query without hits
// fails the benchmark.
void time_searches(benchmark::State& state, db::Connection& conn, QueryTimes& times,
                   const std::vector<std::string>& queries);

}  // namespace quil::bench
