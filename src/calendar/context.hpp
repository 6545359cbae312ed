// The calendar block of the notes prompt and the privacy rules that keep
// an event out of it.
//
// The block ("## 会議コンテキスト (Calendar 連携)") gives the event's basic
// facts, its participants, its agenda and related past minutes, and is at
// most 4000 characters (Unicode scalar values); when too long it sheds, in
// turn, all related minutes but the first, the attendees that neither
// organise nor accepted (and every response label), and agenda text beyond
// 200 characters, and is dropped when even that is too long.
//
// An event the user opted out of, or whose title matches the user's
// sensitive-title pattern, gives no block; each such decision is written to
// the audit log (action calendar_context_skipped, details one line of JSON:
// event_id, reason and, for pattern decisions, pattern and error). Stateless;
// the caller lends the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calendar/event.hpp"
#include "calendar/provider.hpp"
#include "calendar/related_minutes.hpp"
#include "db/sqlite.hpp"

namespace quil::calendar {

inline constexpr size_t kContextMaxChars = 4000;
inline constexpr size_t kContextShortAgendaChars = 200;
inline constexpr size_t kContextAttendeeLines = 20;
// Memory the regular-expression engine may spend on one compiled
// sensitive-title pattern; a larger pattern is refused as it compiles.
inline constexpr int64_t kSensitivePatternMaxMemory = 1 << 20;

// Why the sensitive-title pattern cannot be used (RE2's message, e.g.
// "missing ): 面談(" or "pattern too large - compile failed"); none when it
// compiles. The same engine and limits match it in evaluate_skip_reasons.
std::optional<std::string> sensitive_pattern_error(std::string_view pattern);

// Opens a connection of the caller's own (for the related-minutes search).
using StoreOpener = std::function<std::expected<db::Connection, std::string>()>;

// The calendar block for the meeting recorded at at, or none: the event
// found by find_active_event_for_context, unless evaluate_skip_reasons
// skips it (conn is closed right after that check); related minutes (at
// most three, by find_related_minutes) when open_store and embed are given
// and related_minutes_on holds; then fetch_and_assemble_context_with_minutes.
// Never fails: every failure is logged and gives a smaller block or none.
std::optional<std::string> build_calendar_context_string(const CalendarProvider& provider, db::Connection conn,
                                                         std::chrono::system_clock::time_point at,
                                                         std::string_view pattern, const StoreOpener* open_store,
                                                         const TextEmbedder* embed, bool related_minutes_on);

// The source's event active at at; when it fails (logged) or finds none,
// what find_active_in_list picks at at from the cached events of at's day.
std::optional<CalendarEvent> find_active_event_for_context(const CalendarProvider& provider, db::Connection& conn,
                                                           std::chrono::system_clock::time_point at);

// The block built from the source's context of event (agenda 500
// characters, 20 attendee lines) with these related minutes; none when the
// source cannot give the context (logged).
std::optional<std::string> fetch_and_assemble_context_with_minutes(const CalendarProvider& provider,
                                                                   const CalendarEvent& event,
                                                                   std::span<const MinuteRef> related_minutes);

// True when the event must give no calendar context: it is opted out, or
// pattern (an RE2 expression, searched anywhere in the title; empty means
// no rule) matches its title. A pattern that does not compile never blocks
// (it is audited and logged); a failed opt-out read counts as no opt-out;
// a failed audit write changes nothing.
bool evaluate_skip_reasons(db::Connection& conn, const CalendarEvent& event, std::string_view pattern);

// The Markdown block for the event context, its agenda cut to agenda_limit
// characters, at most attendee_limit attendee lines, and the related
// minutes oldest first (by their RFC 3339 date; minutes without a readable
// date last, in the order given); none when even the shortest form exceeds
// 4000 characters.
std::optional<std::string> assemble_context_string(const EventContext& context, size_t agenda_limit,
                                                   size_t attendee_limit, std::span<const MinuteRef> related_minutes);

}  // namespace quil::calendar
