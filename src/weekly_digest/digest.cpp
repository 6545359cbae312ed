#include "weekly_digest/digest.hpp"

#include "integrations/slack.hpp"
#include "integrations/slack_sensitive.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "action_items/item_views.hpp"
#include "meetings/owner_views.hpp"
#include "util/utf8.hpp"
#include "util/html.hpp"
#include "util/white_space.hpp"

namespace quil::weekly_digest {
namespace {

constexpr std::string_view kWeekdayGlyphs[] = {"月", "火", "水", "木", "金", "土", "日"};
constexpr std::string_view kOverdueMark = "⚠期限切れ ";

int64_t monday_index(date::weekday wd) { return (static_cast<int64_t>(wd.c_encoding()) + 6) % 7; }

// The glyph of the date at the start of text ("?" when it is no date).
std::string_view weekday_glyph(std::string_view text) {
  std::string_view head = text;
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) {
    head = text.substr(0, 10);
  }
  if (head.size() != 10 || head[4] != '-' || head[7] != '-') return "?";
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (head[i] < '0' || head[i] > '9') return "?";
  }
  const int y = std::stoi(std::string(head.substr(0, 4)));
  const int m = std::stoi(std::string(head.substr(5, 2)));
  const int d = std::stoi(std::string(head.substr(8, 2)));
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return "?";
  return kWeekdayGlyphs[monday_index(date::weekday{ymd})];
}

std::string first_non_blank_line(std::string_view summary) {
  size_t start = 0;
  while (start <= summary.size()) {
    size_t end = summary.find('\n', start);
    std::string_view line = summary.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (!util::trim_white_space(line).empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string digest_month_day(date::year_month_day day) {
  return fmt::format("{}/{}", static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// " (assignee 期限: deadline)", " (期限: deadline)" or nothing; escape
// applies to the assignee and the deadline.
template <class Escape>
std::string action_suffix(const DigestActionItem& item, Escape escape) {
  const std::string deadline = item.deadline ? fmt::format(" 期限: {}", escape(*item.deadline)) : std::string();
  if (!item.assignee.empty()) return fmt::format(" ({}{})", escape(item.assignee), deadline);
  if (item.deadline) return fmt::format(" ({})", util::trim_white_space(deadline));
  return {};
}

std::string keep_text(std::string_view text) { return std::string(text); }

}  // namespace

bool should_send_digest_at(bool enabled, std::chrono::system_clock::time_point now, const date::time_zone& zone,
                           std::optional<int64_t> last, int64_t weekday, int64_t hour) {
  if (!enabled) return false;
  const auto local = zone.to_local(std::chrono::floor<std::chrono::seconds>(now));
  const auto day = std::chrono::floor<date::days>(local);
  const int64_t hour_now = std::chrono::floor<std::chrono::hours>(local - day).count();
  if (hour_now < hour) return false;
  if (monday_index(date::weekday{day}) != weekday) return false;
  const date::local_seconds slot = day + std::chrono::hours(hour);
  const date::local_info info = zone.get_info(slot);
  if (info.result == date::local_info::nonexistent) return false;
  const int64_t slot_secs = (slot.time_since_epoch() - info.first.offset).count();
  return !last || *last < slot_secs;
}

date::year_month_day monday_of_week(date::year_month_day day) {
  const date::sys_days days{day};
  return date::year_month_day{days - date::days{monday_index(date::weekday{days})}};
}

date::year_month_day local_day(std::chrono::system_clock::time_point now, const date::time_zone& zone) {
  return date::year_month_day{
      std::chrono::floor<date::days>(zone.to_local(std::chrono::floor<std::chrono::seconds>(now)))};
}

std::expected<std::vector<DigestMeeting>, std::string> load_week_meetings(db::Connection& conn, std::string_view start,
                                                                          std::string_view end) {
  auto ready = meetings::ready_meetings_between(conn, start, end);
  if (!ready) return std::unexpected(ready.error());
  const integrations::SensitiveTitles sensitive = integrations::SensitiveTitles::from_store(conn);
  std::vector<DigestMeeting> out;
  out.reserve(ready->size());
  for (meetings::ReadyMeetingSummary& meeting : *ready) {
    if (meeting.title && sensitive.matches(*meeting.title)) continue;
    out.push_back({.title = meeting.title.value_or("無題の会議"),
                   .date = std::move(meeting.when),
                   .summary = first_non_blank_line(meeting.summary.value_or(""))});
  }
  return out;
}

std::expected<std::vector<DigestActionItem>, std::string> load_incomplete_actions(db::Connection& conn,
                                                                                  std::string_view today) {
  const integrations::SensitiveTitles sensitive = integrations::SensitiveTitles::from_store(conn);
  std::vector<DigestActionItem> actions;
  auto read = action_items::for_each_item(conn, action_items::ItemScope{.done = false},
                                          [&](action_items::ActionItemView&& item) {
                                            if (sensitive.matches(item.meeting_title)) return true;
                                            const bool overdue = item.deadline && *item.deadline < today;
                                            actions.push_back({std::move(item.task), std::move(item.assignee),
                                                               std::move(item.deadline), overdue});
                                            return true;
                                          });
  if (!read) return std::unexpected("row error: " + read.error());
  return actions;
}

std::optional<std::string> format_digest(date::year_month_day monday, date::year_month_day today,
                                         const std::vector<DigestMeeting>& meetings,
                                         const std::vector<DigestActionItem>& actions) {
  if (meetings.empty()) return std::nullopt;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("# 今週のまとめ ({}〜{})", digest_month_day(monday), digest_month_day(today)));
  lines.emplace_back();
  lines.push_back(fmt::format("## 会議 ({} 件)", meetings.size()));
  for (const DigestMeeting& m : meetings) {
    lines.push_back(m.summary.empty() ? fmt::format("・{} ({})", m.title, weekday_glyph(m.date))
                                      : fmt::format("・{} ({}) — {}", m.title, weekday_glyph(m.date), m.summary));
  }
  lines.emplace_back();
  if (!actions.empty()) {
    lines.push_back(fmt::format("## 未完了のアクション ({} 件)", actions.size()));
    for (size_t i = 0; i < actions.size() && i < kMostListedActions; ++i) {
      const DigestActionItem& a = actions[i];
      lines.push_back(fmt::format("・{}{}{}", a.overdue ? kOverdueMark : "", a.task, action_suffix(a, keep_text)));
    }
    if (actions.size() > kMostListedActions) lines.push_back(fmt::format("他 {} 件", actions.size() - kMostListedActions));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<std::string> render_weekly_digest_html(date::year_month_day monday, date::year_month_day today,
                                                     const std::vector<DigestMeeting>& meetings,
                                                     const std::vector<DigestActionItem>& actions) {
  if (meetings.empty()) return std::nullopt;
  constexpr std::string_view kH2 =
      "<h2 style=\"font-size:15px;margin-top:24px;border-bottom:1px solid #e0e0e0;padding-bottom:4px;\">";
  constexpr std::string_view kUl = "<ul style=\"padding-left:20px;margin:8px 0;\">";
  constexpr std::string_view kLi = "<li style=\"margin-bottom:6px;\">";
  std::string meeting_items;
  for (const DigestMeeting& m : meetings) {
    meeting_items += fmt::format("{}{} ({}){}</li>", kLi, util::html_escape(m.title), weekday_glyph(m.date),
                                 m.summary.empty() ? std::string() : " — " + util::html_escape(m.summary));
  }
  std::string action_section;
  if (!actions.empty()) {
    std::string action_items;
    for (size_t i = 0; i < actions.size() && i < kMostListedActions; ++i) {
      const DigestActionItem& a = actions[i];
      action_items += fmt::format("{}{}{}{}</li>", kLi, a.overdue ? kOverdueMark : "", util::html_escape(a.task),
                                  action_suffix(a, util::html_escape));
    }
    const std::string more = actions.size() > kMostListedActions
                                 ? fmt::format("<p style=\"color:#666;font-size:12px;\">他 {} 件</p>",
                                               actions.size() - kMostListedActions)
                                 : std::string();
    action_section =
        fmt::format("{}未完了のアクション ({} 件)</h2>{}{}</ul>{}", kH2, actions.size(), kUl, action_items, more);
  }
  const std::vector<std::string> lines = {
      "<!DOCTYPE html>",
      "<html lang=\"ja\">",
      "<head><meta charset=\"utf-8\"><title>週次まとめ</title></head>",
      "<body style=\"font-family:'Hiragino Kaku Gothic ProN','Noto Sans JP',sans-serif;max-width:640px;margin:0 "
      "auto;color:#1a1a1a;line-height:1.7;\">",
      fmt::format("<h1 style=\"font-size:20px;margin-bottom:4px;\">今週のまとめ ({}〜{})</h1>", digest_month_day(monday),
                  digest_month_day(today)),
      fmt::format("{}会議 ({} 件)</h2>", kH2, meetings.size()),
      fmt::format("{}{}</ul>", kUl, meeting_items),
      action_section,
      "<p style=\"color:#999;font-size:11px;margin-top:32px;border-top:1px solid #e0e0e0;padding-top:12px;\">",
      "Quil が自動生成した週次まとめです。設定 &gt; 通知 からメール配信をオフにできます。",
      "</p>",
      "</body>",
      "</html>",
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}


std::string escape_slack(std::string_view text) { return integrations::slack_escape(text); }

}  // namespace quil::weekly_digest
