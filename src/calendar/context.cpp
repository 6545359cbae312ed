#include "calendar/context.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>

#include "audit/audit.hpp"
#include "calendar/cache.hpp"
#include "calendar/optout.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::calendar {
namespace {

auto context_log() { return util::logger("quil::calendar"); }

constexpr std::string_view kContextHeading = "## 会議コンテキスト (Calendar 連携)\n\n";
constexpr std::string_view kContextNone = "(なし)";

std::string_view context_role_label(AttendeeRole role) {
  switch (role) {
    case AttendeeRole::Organizer: return "主催";
    case AttendeeRole::Required: return "必須";
    case AttendeeRole::Optional: break;
  }
  return "任意";
}

std::string_view context_response_label(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::Accepted: return "出席";
    case ResponseStatus::Tentative: return "未定";
    case ResponseStatus::Declined: return "欠席";
    case ResponseStatus::NeedsAction: break;
  }
  return "未回答";
}

// The details of a skip decision: one line of JSON whose keys come in the
// order given, every value written by the JSON writer, so ids, titles and
// patterns with quotes, backslashes or line breaks stay intact.
void context_audit_skip(db::Connection& conn, const CalendarEvent& event,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string details = "{\"event_id\":";
  util::append_json_string(details, event.id);
  for (const auto& [key, value] : fields) {
    details += ',';
    util::append_json_string(details, key);
    details += ':';
    util::append_json_string(details, value);
  }
  details += '}';
  (void)audit::log_audit(conn, "", audit::AuditAction::CalendarContextSkipped, "calendar_event", event.id, details);
}

RE2::Options context_pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kSensitivePatternMaxMemory);
  return options;
}

// Oldest first by RFC 3339 date; minutes without a readable date keep
// their order after the dated ones.
std::vector<MinuteRef> context_oldest_first(std::span<const MinuteRef> minutes) {
  std::vector<MinuteRef> sorted(minutes.begin(), minutes.end());
  std::ranges::stable_sort(sorted, [](const MinuteRef& a, const MinuteRef& b) {
    auto ta = util::parse_rfc3339(a.date), tb = util::parse_rfc3339(b.date);
    if (ta && tb) return *ta < *tb;
    return ta.has_value() && !tb.has_value();
  });
  return sorted;
}

std::string context_attendee_name(const Attendee& a) { return a.display_name ? *a.display_name : a.email; }

// "### 参加者" with one line per attendee that keep admits, at most limit
// lines plus the overflow line.
template <class Keep, class Line>
std::string context_attendees_section(std::span<const Attendee> attendees, size_t limit, Keep keep, Line line) {
  std::string lines;
  size_t listed = 0, left_out = 0;
  for (const Attendee& a : attendees) {
    if (!keep(a)) continue;
    if (listed == limit) {
      ++left_out;
      continue;
    }
    if (listed > 0) lines += '\n';
    lines += line(a);
    ++listed;
  }
  if (left_out > 0) lines += fmt::format("{}- (他 {} 名)", listed > 0 ? "\n" : "", left_out);
  return "### 参加者\n\n" + lines + "\n";
}

std::string context_minutes_section(std::span<const MinuteRef> minutes) {
  std::string out = fmt::format("### 過去 minutes (関連 {} 件、 古い順)\n\n", minutes.size());
  if (minutes.empty()) return out + std::string(kContextNone) + "\n";
  for (size_t i = 0; i < minutes.size(); ++i) {
    out += fmt::format("{}. [{}] {}: {}\n", i + 1, minutes[i].date, minutes[i].title, minutes[i].summary);
  }
  return out;
}

std::string context_agenda_section(const std::optional<std::string>& agenda, size_t limit) {
  return "### アジェンダ\n\n" + (agenda ? util::utf8_truncate(*agenda, limit) : std::string(kContextNone)) + "\n";
}

}  // namespace

std::optional<std::string> sensitive_pattern_error(std::string_view pattern) {
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), context_pattern_options());
  if (re.ok()) return std::nullopt;
  return re.error();
}

bool evaluate_skip_reasons(db::Connection& conn, const CalendarEvent& event, std::string_view pattern) {
  auto opted_out = is_opted_out(conn, event.id);
  if (!opted_out) {
    context_log()->warn("calendar context: optout check failed for {}: {}", event.id, opted_out.error().message());
  } else if (*opted_out) {
    context_audit_skip(conn, event, {{"reason", "user_optout"}});
    return true;
  }
  if (pattern.empty()) return false;
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), context_pattern_options());
  if (!re.ok()) {
    context_audit_skip(conn, event, {{"reason", "regex_invalid"}, {"pattern", pattern}, {"error", re.error()}});
    context_log()->warn("calendar context: invalid sensitive_regex '{}': {}", pattern, re.error());
    return false;
  }
  if (!RE2::PartialMatch(event.title, re)) return false;
  context_audit_skip(conn, event, {{"reason", "regex_match"}, {"pattern", pattern}});
  return true;
}

std::optional<CalendarEvent> find_active_event_for_context(const CalendarProvider& provider, db::Connection& conn,
                                                           std::chrono::system_clock::time_point at) {
  auto live = provider.find_active_event(at);
  if (live && *live) return std::move(*live);
  if (!live) context_log()->warn("calendar context: find_active_event failed: {}", live.error().message());
  auto cached = get_cached_events_for_day(conn, at);
  if (!cached) {
    context_log()->debug("calendar context: cache fallback failed: {}", cached.error().message());
    return std::nullopt;
  }
  return find_active_in_list(*cached, at);
}

std::optional<std::string> fetch_and_assemble_context_with_minutes(const CalendarProvider& provider,
                                                                   const CalendarEvent& event,
                                                                   std::span<const MinuteRef> related_minutes) {
  auto context = provider.get_event_context(event.id);
  if (!context) {
    context_log()->warn("calendar context: get_event_context failed for {}: {}", event.id, context.error().message());
    return std::nullopt;
  }
  return assemble_context_string(*context, kAgendaSummaryChars, kContextAttendeeLines, related_minutes);
}

std::optional<std::string> build_calendar_context_string(const CalendarProvider& provider, db::Connection conn,
                                                         std::chrono::system_clock::time_point at,
                                                         std::string_view pattern, const StoreOpener* open_store,
                                                         const TextEmbedder* embed, bool related_minutes_on) {
  auto event = find_active_event_for_context(provider, conn, at);
  if (!event) return std::nullopt;
  if (evaluate_skip_reasons(conn, *event, pattern)) return std::nullopt;
  { db::Connection closed = std::move(conn); }  // no store connection is held across the source's answer

  std::vector<MinuteRef> minutes;
  if (open_store != nullptr && *open_store && embed != nullptr && *embed) {
    auto second = (*open_store)();
    if (!second) {
      context_log()->warn("[context] RAG DB open failed: {}; using empty", second.error());
    } else {
      minutes = find_related_minutes(std::move(*second), event->title, event->description.value_or(""),
                                     related_minutes_on, *embed);
    }
  }
  return fetch_and_assemble_context_with_minutes(provider, *event, minutes);
}

std::optional<std::string> assemble_context_string(const EventContext& context, size_t agenda_limit,
                                                   size_t attendee_limit, std::span<const MinuteRef> given_minutes) {
  const CalendarEvent& event = context.event;
  const std::vector<MinuteRef> related_minutes = context_oldest_first(given_minutes);
  std::string organizer = "(不明)";
  for (const Attendee& a : event.attendees) {
    if (a.role == AttendeeRole::Organizer) {
      organizer = a.email;
      break;
    }
  }
  const std::string basic = fmt::format("### 基本情報\n\n- タイトル: {}\n- 開始: {} - 終了: {}\n- 主催: {}\n", event.title,
                                        event.start, event.end, organizer);
  auto build = [&](const std::string& participants, const std::string& agenda, const std::string& minutes) {
    return std::string(kContextHeading) + basic + "\n" + participants + "\n" + agenda + "\n" + minutes;
  };
  auto fits = [](const std::string& block) { return util::utf8_length(block) <= kContextMaxChars; };

  auto all = [](const Attendee&) { return true; };
  auto full_line = [](const Attendee& a) {
    return fmt::format("- {} [{}、{}]", context_attendee_name(a), context_role_label(a.role), context_response_label(a.response_status));
  };
  std::string participants = context_attendees_section(event.attendees, attendee_limit, all, full_line);
  std::string agenda = context_agenda_section(context.agenda_summary, agenda_limit);
  std::string block = build(participants, agenda, context_minutes_section(related_minutes));
  if (fits(block)) return block;

  const std::string first_minute =
      context_minutes_section(std::span(related_minutes).first(std::min<size_t>(1, related_minutes.size())));
  block = build(participants, agenda, first_minute);
  if (fits(block)) return block;

  auto organizer_or_accepted = [](const Attendee& a) {
    return a.role == AttendeeRole::Organizer || a.response_status == ResponseStatus::Accepted;
  };
  auto short_line = [](const Attendee& a) { return fmt::format("- {} [{}]", context_attendee_name(a), context_role_label(a.role)); };
  participants = context_attendees_section(event.attendees, attendee_limit, organizer_or_accepted, short_line);
  block = build(participants, agenda, first_minute);
  if (fits(block)) return block;

  block = build(participants, context_agenda_section(context.agenda_summary, kContextShortAgendaChars), first_minute);
  if (fits(block)) return block;
  context_log()->warn("calendar context: context for event '{}' exceeded 4000 chars after all fallbacks — skipping",
                      event.title);
  return std::nullopt;
}

}  // namespace quil::calendar
