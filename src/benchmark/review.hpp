// People review imported events against their sources: the events with a
// source link and no outcome yet, the outcome of one review (one of four
// states, an optional note, the time), and the clean-up that counts, or
// deletes, the events whose outcome is one of the failing states named.
// Each call opens its own connection on the store's file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error_kind.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace quil::benchmark {

inline constexpr std::array<std::string_view, 4> VALIDATION_STATUSES = {"valid", "partial", "mismatch", "unreachable"};
// "valid" is never here: a confirmed event, or one not reviewed, stays.
inline constexpr std::array<std::string_view, 3> DELETABLE_STATUSES = {"mismatch", "unreachable", "partial"};

struct UnvalidatedEvent {
  int64_t id = 0;
  std::string event_date;
  std::string ip_id;
  std::string event_type;
  std::string title;
  std::string description;
  std::string source_url;
};

OrderedJson to_json(const UnvalidatedEvent& event);

// Events without an outcome and with a source link, lowest id first, at
// most limit (default 500; a negative limit is none), of one title when
// ip_id is given. A row that cannot be read, or a failed step, fails the
// whole list: "list_unvalidated_events: row decode: {}", besides "...: open
// DB: {}", "...: ensure_tables: {}", "...: prepare: {}", "...: query: {}",
// each of the store's kind (db::error_kind).
std::expected<std::vector<UnvalidatedEvent>, CommandError> list_unvalidated_events(
    const std::string& db_path, const std::optional<std::string>& ip_id, std::optional<int64_t> limit);

// Stores the outcome with the time of the review (RFC 3339, UTC); a later
// review overwrites all three columns. An id of no event is no error.
// "invalid status (allowed: [...]): {}" (InvalidInput) before the store is
// opened; "record_event_validation: open DB: {}", "record_event_validation:
// update: {}" (the store's kind).
std::expected<void, CommandError> record_event_validation(const std::string& db_path, int64_t event_id,
                                                          std::string_view status, const std::optional<std::string>& note,
                                                         util::SystemTime now);

// The events whose outcome is one of status_in (only the deletable states
// count): counted on a dry run, else deleted in one statement; the number.
// "status_in is empty", "status_in contains no allowed values (allowed:
// [...])" (InvalidInput), "delete_unverifiable_events: open: {}", "...:
// count: {}", "...: execute: {}" (the store's kind).
std::expected<int64_t, CommandError> delete_unverifiable_events(const std::string& db_path,
                                                               const std::vector<std::string>& status_in, bool dry_run);

}  // namespace quil::benchmark
