#include "exports/markdown.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/time.hpp"

namespace quil::exports {
namespace {

using meetings::CustomSection;
using Json = nlohmann::json;

// A member's text; anything that is not a string reads as "".
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The meeting's time as the reader's clock shows it: "2026年12月18日 14:15"
// in this machine's time zone. A text that is no RFC 3339 time is written
// as stored, so nothing is lost.
std::string local_meeting_time(const std::string& stored) {
  auto at = util::parse_rfc3339(stored);
  if (!at) return stored;
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return stored;
  return fmt::format("{}年{}月{}日 {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

const Json* array_member(const Json& data, const char* key) {
  const Json* value = member(data, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

std::string joined_texts(const Json& array) {
  std::string out;
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += " | ";
    first = false;
    out += text_of(element);
  }
  return out;
}

void bullets(std::string& out, const Json& array) {
  for (const auto& element : array) out += fmt::format("- {}\n", text_of(element));
}

std::string duration_text(int64_t seconds) {
  if (seconds <= 3599) return fmt::format("{}分", seconds / 60);
  return fmt::format("{}時間{}分", seconds / 3600, seconds % 3600 / 60);
}

uint64_t whole_seconds(double start) {
  if (std::isnan(start) || start <= 0) return 0;
  if (start >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(start);
}

}  // namespace

std::string render_custom_section(const CustomSection& section) {
  std::string out = fmt::format("## {}\n\n", section.title);
  const Json& data = section.data;
  if (section.format == "list") {
    if (const Json* items = array_member(data, "items")) bullets(out, *items);
    out += "\n";
  } else if (section.format == "table") {
    const Json* headers = array_member(data, "headers");
    if (headers == nullptr || headers->empty()) return out;
    out += fmt::format("| {} |\n", joined_texts(*headers));
    std::string rule;
    for (size_t i = 0; i < headers->size(); ++i) rule += i == 0 ? "---" : " | ---";
    out += fmt::format("| {} |\n", rule);
    if (const Json* rows = array_member(data, "rows")) {
      for (const auto& row : *rows) out += fmt::format("| {} |\n", row.is_array() ? joined_texts(row) : std::string());
    }
    out += "\n";
  } else if (section.format == "timeline") {
    if (const Json* events = array_member(data, "events")) {
      for (const auto& event : *events) {
        const Json* date = member(event, "date");
        const Json* what = member(event, "event");
        out += fmt::format("- **{}**: {}\n", date ? text_of(*date) : "", what ? text_of(*what) : "");
      }
    }
    out += "\n";
  } else if (section.format == "comparison") {
    const Json* items = array_member(data, "items");
    if (items == nullptr) return out;
    for (const auto& item : *items) {
      const Json* option = member(item, "option");
      out += fmt::format("### {}\n\n", option ? text_of(*option) : "");
      if (const Json* pros = array_member(item, "pros"); pros && !pros->empty()) {
        out += "**メリット**\n\n";
        bullets(out, *pros);
        out += "\n";
      }
      if (const Json* cons = array_member(item, "cons"); cons && !cons->empty()) {
        out += "**デメリット**\n\n";
        bullets(out, *cons);
        out += "\n";
      }
    }
  } else {
    std::string pretty;
    try {
      pretty = Json(data).dump(2);  // a plain json keeps object keys in byte order
    } catch (const Json::exception&) {
      pretty.clear();
    }
    out += "```json\n" + pretty + "\n```\n\n";
  }
  return out;
}

std::string meeting_to_markdown(const meetings::Meeting& meeting, const meetings::MeetingNotes& notes,
                                const std::vector<meetings::TranscriptSegment>& segments) {
  std::string out = fmt::format("# {}\n\n", meeting.title ? *meeting.title : std::string("無題の会議"));
  if (notes.meeting_type) out += fmt::format("### {}\n\n", *notes.meeting_type);

  std::vector<std::string> meta;
  if (meeting.date) meta.push_back(local_meeting_time(*meeting.date));
  if (meeting.duration_sec) meta.push_back(duration_text(*meeting.duration_sec));
  if (!meta.empty()) out += fmt::format("{}\n\n", fmt::join(meta, " · "));

  out += "## 要約\n\n" + notes.summary + "\n\n";

  if (!notes.decisions.empty()) {
    out += "## 決定事項\n\n";
    for (const auto& d : notes.decisions) out += fmt::format("- {}\n", d.content);
    out += "\n";
  }
  if (!notes.action_items.empty()) {
    out += "## アクションアイテム\n\n";
    for (const auto& a : notes.action_items) {
      out += fmt::format("- [ ] {}: {}{}\n", a.owner.value_or(""), a.task,
                         a.deadline ? fmt::format(" ({})", *a.deadline) : std::string());
    }
    out += "\n";
  }
  if (!notes.key_numbers.empty()) {
    out += "## 重要な数値\n\n";
    for (const auto& k : notes.key_numbers) {
      out += fmt::format("- {}{} \u2014 {}\n", k.value, k.metric.value_or(""), k.context);
    }
    out += "\n";
  }
  if (!notes.exec_highlights.empty()) {
    out += "## エグゼクティブサマリー\n\n";
    for (const auto& h : notes.exec_highlights) out += fmt::format("- {}\n", h);
    out += "\n";
  }
  if (!notes.discussions.empty()) {
    out += "## 議論の詳細\n\n";
    for (const auto& d : notes.discussions) {
      out += fmt::format("### {}\n\n", d.topic);
      if (d.background) out += fmt::format("**背景**: {}\n\n", *d.background);
      if (!d.key_points.empty()) {
        for (const auto& p : d.key_points) out += fmt::format("- {}\n", p);
        out += "\n";
      }
      if (d.rationale) out += fmt::format("**結論の理由**: {}\n\n", *d.rationale);
      if (d.implications) out += fmt::format("**戦略的含意**: {}\n\n", *d.implications);
    }
  }
  if (!notes.quality_notes.empty()) {
    out += "## 品質注記\n\n";
    for (const auto& q : notes.quality_notes) {
      out += fmt::format("> \u26A0\uFE0F {} ({}{})\n", q.issue, q.confidence,
                         q.affected_section ? fmt::format(", 影響範囲: {}", *q.affected_section) : std::string());
    }
    out += "\n";
  }
  for (const auto& section : notes.custom_sections) out += render_custom_section(section);
  if (!segments.empty()) {
    out += "## 文字起こし\n\n";
    for (const auto& s : segments) {
      const uint64_t secs = whole_seconds(s.start_sec);
      const std::string stamp = fmt::format("{:02}:{:02}", secs / 60, secs % 60);
      out += fmt::format("{} {}: {}\n", stamp, s.speaker ? *s.speaker : std::string("不明"), s.text);
    }
  }
  return out;
}

}  // namespace quil::exports
