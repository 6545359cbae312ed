// The title tracker's records: dated timeline events and daily buzz
// figures of one tracked title, and the summary of a crawl cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quil::animeip {

enum class EventType {
  BroadcastStart,
  MovieRelease,
  PvPublish,
  MangaVolume,
  EventAppearance,
  LicenseAnnounce,
  Other
};
// "broadcast_start", ..., "other"
std::string_view event_type_name(EventType type);
// The value of a name; nullopt for any other text.
std::optional<EventType> parse_event_type(std::string_view name);

struct TimelineEvent {
  std::optional<int64_t> id;
  std::string ip_id;
  EventType event_type = EventType::Other;
  std::string title;
  std::string event_date;
  std::optional<std::string> payload_json;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
};

struct BuzzMetric {
  std::string ip_id;
  std::string source;
  std::string bucket_date;
  uint32_t mention_count = 0;
  std::optional<uint64_t> reach_estimate;
  std::optional<double> sentiment_score;
};

struct CrawlSummary {
  uint32_t buzz_rows = 0;
  uint32_t events_added = 0;
};

OrderedJson to_json(const TimelineEvent& event);
OrderedJson to_json(const BuzzMetric& metric);
OrderedJson to_json(const CrawlSummary& summary);

// From a command argument: an object (unknown keys ignored) or an array of
// the values in field order (eight, six). A missing required key, a wrong
// type or an unknown event type is the error text.
std::expected<TimelineEvent, std::string> read_timeline_event(const nlohmann::json& value);
std::expected<BuzzMetric, std::string> read_buzz_metric(const nlohmann::json& value);

}  // namespace quil::animeip
