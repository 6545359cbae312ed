#include "exports/json_export.hpp"

#include <cmath>

#include "util/json.hpp"

namespace quil::exports {
namespace {

OrderedJson time_value(double seconds) { return std::isfinite(seconds) ? OrderedJson(seconds) : OrderedJson(nullptr); }

}  // namespace

std::expected<std::string, std::string> meeting_to_json(const meetings::Meeting& meeting,
                                                        const meetings::MeetingNotes& notes,
                                                        const std::vector<meetings::TranscriptSegment>& segments) {
  OrderedJson decisions = OrderedJson::array();
  for (const auto& d : notes.decisions) decisions.push_back(d.content);
  OrderedJson items = OrderedJson::array();
  for (const auto& a : notes.action_items) {
    items.push_back({{"assignee", a.owner.value_or("")}, {"task", a.task}, {"deadline", or_null(a.deadline)}});
  }
  OrderedJson numbers = OrderedJson::array();
  for (const auto& k : notes.key_numbers) {
    numbers.push_back({{"value", k.value}, {"unit", k.metric.value_or("")}, {"context", k.context}});
  }
  OrderedJson transcript = OrderedJson::array();
  for (const auto& s : segments) {
    transcript.push_back({{"speaker", or_null(s.speaker)},
                          {"start_sec", time_value(s.start_sec)},
                          {"end_sec", time_value(s.end_sec)},
                          {"text", s.text}});
  }
  OrderedJson document = {
      {"meeting",
       {{"id", meeting.id},
        {"title", or_null(meeting.title)},
        {"date", or_null(meeting.date)},
        {"duration_sec", or_null(meeting.duration_sec)},
        {"status", meeting.status}}},
      {"notes",
       {{"summary", notes.summary},
        {"decisions", std::move(decisions)},
        {"action_items", std::move(items)},
        {"key_numbers", std::move(numbers)},
        {"suggestions", notes.suggestions}}},
      {"transcript", std::move(transcript)}};
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("JSON serialisation failed: ") + e.what());
  }
}

}  // namespace quil::exports
