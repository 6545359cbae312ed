// The pack result cache: the last successful PackResult of every (user,
// pack, action, parameters) is kept in the store's table pack_result_cache
// for a day, so an analysis asked for again is answered at once without a
// new model call. A failed action is never cached.
//
// The key is SipHash-1-3 (both keys 0) over
// "<user>|<pack>|<action>|<canonical params>" followed by one byte 0xFF,
// written as 16 lower-case hexadecimal digits.
//
// Every read and write opens its own short-lived connection to the store
// file (never creating the file) and closes it again; nothing here uses
// the shared connection. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packs/base.hpp"

namespace quil::packs {

inline constexpr int64_t kCacheLifetimeSec = 86400;

// SipHash-1-3 with both 64-bit keys 0 over bytes.
uint64_t siphash13(std::string_view bytes);

// The 16-character key of a call.
std::string cache_key(std::string_view user_id, std::string_view pack, const PackAction& action);

// Seconds since 1970 now (0 before 1970).
int64_t cache_now();

// The row's result when it is at most lifetime_sec old at now_sec (a row
// from the future is served); nothing for no row, a stale row, unreadable
// data or a store that cannot be opened. Never an error, never logged.
std::optional<PackResult> read_cache(const std::filesystem::path& db_path, std::string_view key, int64_t lifetime_sec,
                                     int64_t now_sec = cache_now());

// Stores the result under key, stamped now_sec; a later write of the key
// replaces the result and its stamp. Errors: "open: <why>",
// "serialize: <why>", "upsert: <why>".
std::expected<void, std::string> write_cache(const std::filesystem::path& db_path, std::string_view key,
                                             std::string_view user_id, std::string_view pack, std::string_view action,
                                             const PackResult& result, int64_t now_sec = cache_now());

// Answers from the cache when it can (unless bypass), logging
// "pack_result_cache HIT user=<u> pack=<p> action=<a>"; otherwise runs the
// pack and stores a success (a failed write is logged as a warning and the
// result still returned). A failure is returned unchanged and nothing is
// written. Calls of the same key that miss while one of them runs the pack
// wait for that run and share its outcome, so the pack runs once.
// lifetime_sec absent: kCacheLifetimeSec.
PackOutcome cached_execute(const std::filesystem::path& db_path, std::string_view user_id, std::string_view pack,
                           const PackAction& action, std::optional<int64_t> lifetime_sec, bool bypass,
                           const std::function<PackOutcome()>& run);

}  // namespace quil::packs
