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
// the audit log (action calendar_context_skipped). Stateless; the caller
// lends the connection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calendar/event.hpp"
#include "db/sqlite.hpp"

namespace quil::calendar {

inline constexpr size_t kContextMaxChars = 4000;
inline constexpr size_t kContextShortAgendaChars = 200;

// True when the event must give no calendar context: it is opted out, or
// pattern (an RE2 expression, searched anywhere in the title; empty means
// no rule) matches its title. A pattern that does not compile never blocks
// (it is audited and logged); a failed opt-out read counts as no opt-out;
// a failed audit write changes nothing.
bool evaluate_skip_reasons(db::Connection& conn, const CalendarEvent& event, std::string_view pattern);

// The Markdown block for the event context, its agenda cut to agenda_limit
// characters, at most attendee_limit attendee lines, and the related
// minutes in the order given; none when even the shortest form exceeds
// 4000 characters.
std::optional<std::string> assemble_context_string(const EventContext& context, size_t agenda_limit,
                                                   size_t attendee_limit, std::span<const MinuteRef> related_minutes);

}  // namespace quil::calendar
