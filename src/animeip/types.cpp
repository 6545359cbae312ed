#include "animeip/types.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "util/json_fields.hpp"

namespace quil::animeip {
namespace {

constexpr std::array<std::pair<EventType, std::string_view>, 7> kNames = {{
    {EventType::BroadcastStart, "broadcast_start"},
    {EventType::MovieRelease, "movie_release"},
    {EventType::PvPublish, "pv_publish"},
    {EventType::MangaVolume, "manga_volume"},
    {EventType::EventAppearance, "event_appearance"},
    {EventType::LicenseAnnounce, "license_announce"},
    {EventType::Other, "other"},
}};

// Reads fields by name (object) or position (array), strictly typed.
class Fields {
 public:
  Fields(const nlohmann::json& value, std::string_view record) : value_(value), record_(record) {}

  const nlohmann::json* at(std::string_view key, size_t index) const {
    if (value_.is_object()) {
      auto it = value_.find(key);
      return it == value_.end() ? nullptr : &*it;
    }
    return index < value_.size() ? &value_[index] : nullptr;
  }
  std::expected<std::string, std::string> text(std::string_view key, size_t index) const {
    const auto* v = at(key, index);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return v->get<std::string>();
  }
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key, size_t index) const {
    const auto* v = at(key, index);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return std::optional(v->get<std::string>());
  }
  template <class Int>
  std::expected<std::optional<Int>, std::string> opt_int(std::string_view key, size_t index) const {
    const auto* v = at(key, index);
    if (v == nullptr || v->is_null()) return std::optional<Int>();
    const bool ok = std::is_signed_v<Int> ? (v->is_number_integer() &&
                                             v->get<int64_t>() >= std::numeric_limits<Int>::min() &&
                                             v->get<int64_t>() <= std::numeric_limits<Int>::max())
                                          : (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<Int>::max());
    if (!ok) return std::unexpected(fmt::format("invalid value for `{}`, expected an integer in range", key));
    return std::optional<Int>(v->get<Int>());
  }
  bool shape_ok(size_t fields) const {
    return value_.is_object() || (value_.is_array() && value_.size() == fields);
  }
  std::string shape_error(size_t fields) const {
    return fmt::format("invalid type, expected struct {} (an object or an array of {} elements)", record_, fields);
  }

 private:
  const nlohmann::json& value_;
  std::string_view record_;
};

}  // namespace

std::string_view event_type_name(EventType type) {
  for (const auto& [t, name] : kNames) {
    if (t == type) return name;
  }
  return "other";
}

std::optional<EventType> parse_event_type(std::string_view name) {
  for (const auto& [t, n] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

OrderedJson to_json(const TimelineEvent& e) {
  OrderedJson j = QUIL_JSON_FIELDS(e, id, ip_id);
  j["event_type"] = event_type_name(e.event_type);
  QUIL_JSON_ADD_FIELDS(j, e, title, event_date, payload_json, source, source_url);
  return j;
}

OrderedJson to_json(const BuzzMetric& m) {
  return QUIL_JSON_FIELDS(m, ip_id, source, bucket_date, mention_count, reach_estimate, sentiment_score);
}

OrderedJson to_json(const CrawlSummary& s) {
  return QUIL_JSON_FIELDS(s, buzz_rows, events_added);
}

std::expected<TimelineEvent, std::string> read_timeline_event(const nlohmann::json& value) {
  Fields f(value, "TimelineEvent");
  if (!f.shape_ok(8)) return std::unexpected(f.shape_error(8));
  TimelineEvent e;
  auto id = f.opt_int<int64_t>("id", 0);
  if (!id) return std::unexpected(id.error());
  e.id = *id;
  auto ip = f.text("ip_id", 1);
  if (!ip) return std::unexpected(ip.error());
  e.ip_id = *ip;
  auto type = f.text("event_type", 2);
  if (!type) return std::unexpected(type.error());
  auto parsed = parse_event_type(*type);
  if (!parsed) return std::unexpected(fmt::format("unknown variant `{}` of `event_type`", *type));
  e.event_type = *parsed;
  auto title = f.text("title", 3);
  if (!title) return std::unexpected(title.error());
  e.title = *title;
  auto date = f.text("event_date", 4);
  if (!date) return std::unexpected(date.error());
  e.event_date = *date;
  for (auto [key, index, field] : {std::tuple{"payload_json", size_t{5}, &e.payload_json},
                                   std::tuple{"source", size_t{6}, &e.source},
                                   std::tuple{"source_url", size_t{7}, &e.source_url}}) {
    auto v = f.opt_text(key, index);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return e;
}

std::expected<BuzzMetric, std::string> read_buzz_metric(const nlohmann::json& value) {
  Fields f(value, "BuzzMetric");
  if (!f.shape_ok(6)) return std::unexpected(f.shape_error(6));
  BuzzMetric m;
  for (auto [key, index, field] : {std::tuple{"ip_id", size_t{0}, &m.ip_id}, std::tuple{"source", size_t{1}, &m.source},
                                   std::tuple{"bucket_date", size_t{2}, &m.bucket_date}}) {
    auto v = f.text(key, index);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (f.at("mention_count", 3) == nullptr) return std::unexpected(std::string("missing field `mention_count`"));
  auto count = f.opt_int<uint32_t>("mention_count", 3);
  if (!count || !*count) return std::unexpected(std::string("invalid value for `mention_count`, expected an integer in range"));
  m.mention_count = **count;
  auto reach = f.opt_int<uint64_t>("reach_estimate", 4);
  if (!reach) return std::unexpected(reach.error());
  m.reach_estimate = *reach;
  const auto* s = f.at("sentiment_score", 5);
  if (s != nullptr && !s->is_null()) {
    if (!s->is_number()) return std::unexpected(std::string("invalid type for `sentiment_score`, expected a number"));
    m.sentiment_score = s->get<double>();
  }
  return m;
}

}  // namespace quil::animeip
