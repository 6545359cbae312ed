// The benchmark's analysis cache: an analysis kept as JSON text in
// benchmark_analysis_cache for a number of hours, keyed by the target title
// and a hash of the request, so the same question within that time costs
// no model call. The cache stores text only; whether it still reads as an
// analysis is the caller's concern. Expired rows stay until a save of the
// same key replaces them.
//
// Each call opens its own connection on the store's file (tables created
// when missing, 5 s busy wait). Safe from any thread; two saves of one key
// race harmlessly (the later wins).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quil::benchmark {

// SHA-256 of a + "|" + b as 64 lower-case hexadecimal characters.
std::string query_hash(std::string_view a, std::string_view b);

// The live row's JSON for this title and key (its expiry after the store's
// current UTC time), or nothing. Errors: "get_cached_analysis: open DB
// failed: {}", "... ensure_tables failed: {}", "... prepare failed: {}",
// "... query failed: {}", "... next failed: {}", "... get failed: {}".
std::expected<std::optional<std::string>, std::string> get_cached_analysis(const std::string& db_path,
                                                                           std::string_view target_ip_id,
                                                                           std::string_view key);

// Stores json under the key for lifetime_hours, replacing any row of that
// key (expired or not). Errors: "save_cached_analysis: open DB failed: {}",
// "... ensure_tables failed: {}", "... insert failed: {}".
std::expected<void, std::string> save_cached_analysis(const std::string& db_path, std::string_view target_ip_id,
                                                      std::string_view key, std::string_view json,
                                                      int64_t lifetime_hours);

}  // namespace quil::benchmark
