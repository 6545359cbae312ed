#include "ip_portfolio/health_score.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ip_portfolio/json_fields.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"

namespace quil::ip_portfolio {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

using H = HealthInputs;

// The reading of each field, shared by the object form (mal_members
// optional) and the array form (every element required).
template <bool kCatalogueRequired>
const std::array<JsonField<H>, 14>& health_fields() {
  static const std::array<JsonField<H>, 14> fields = {{
      {"mal_members", "", kCatalogueRequired, [](JsonReader& r, H& h) { return assign(h.mal_members, read_optional_u32(r)); }},
      {"reddit_subs", "", true, [](JsonReader& r, H& h) { return assign(h.reddit_subs, read_u32(r)); }},
      {"has_official_x", "", true, util::read_member<&H::has_official_x>},
      {"has_official_instagram", "", true, util::read_member<&H::has_official_instagram>},
      {"has_official_tiktok", "", true, util::read_member<&H::has_official_tiktok>},
      {"has_official_youtube", "", true, util::read_member<&H::has_official_youtube>},
      {"has_reddit_ama", "", true, util::read_member<&H::has_reddit_ama>},
      {"cr_store_skus", "", true, [](JsonReader& r, H& h) { return assign(h.cr_store_skus, read_u32(r)); }},
      {"funko_pop_count", "", true, [](JsonReader& r, H& h) { return assign(h.funko_pop_count, read_u32(r)); }},
      {"has_apparel", "", true, util::read_member<&H::has_apparel>},
      {"has_global_ec", "", true, util::read_member<&H::has_global_ec>},
      {"benchmark_ratio", "", true, [](JsonReader& r, H& h) { return assign(h.benchmark_ratio, read_f32(r)); }},
      {"threads_last_30d", "", true, [](JsonReader& r, H& h) { return assign(h.threads_last_30d, read_u32(r)); }},
      {"language_count", "", true, [](JsonReader& r, H& h) { return assign(h.language_count, read_u8(r)); }},
  }};
  return fields;
}

JsonRead<H> read_health(JsonReader& in) {
  const JsonRecordForm form{"struct HealthInputs", "struct HealthInputs with 14 elements"};
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonReader::Kind::Array) return util::read_record(in, health_fields<true>(), form);
  return util::read_record(in, health_fields<false>(), form);
}

// Rounds half away from zero, then keeps the value within [0, hi].
uint8_t rounded_within(double value, double hi) {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0, hi));
}

uint8_t catalogue_part(uint32_t m) {
  if (m == 0) return 0;
  if (m < 100'000) return rounded_within(static_cast<double>(m) / 100'000.0 * 10.0, 10);
  if (m == 100'000) return 10;
  if (m <= 499'999) return 10 + rounded_within(static_cast<double>(m - 100'000) / 400'000.0 * 5.0, 5);
  return 15;
}

uint8_t forum_part(uint32_t r) {
  if (r == 0) return 0;
  if (r < 10'000) return rounded_within(static_cast<double>(r) / 10'000.0 * 5.0, 5);
  if (r == 10'000) return 5;
  if (r <= 99'999) return 5 + rounded_within(static_cast<double>(r - 10'000) / 90'000.0 * 5.0, 5);
  return 10;
}

uint8_t shop_part(uint32_t n) {
  if (n == 0) return 0;
  if (n == 1) return 2;
  if (n <= 24) return std::max<uint8_t>(2, rounded_within(static_cast<double>(n - 1) / 24.0 * 10.0, 10));
  return 10;
}

uint8_t ratio_part(float ratio) {
  const double b = static_cast<double>(ratio);
  if (b <= 0) return 0;
  if (b >= 1.0) return 10;
  // NaN compares false both ways and lands here; round and clamp keep it 0.
  if (std::isnan(b)) return 0;
  return rounded_within(b * 10.0, 10);
}

uint8_t threads_part(uint32_t t) {
  if (t == 0) return 0;
  if (t <= 49) return rounded_within(static_cast<double>(t) / 50.0 * 10.0, 10);
  return 10;
}

}  // namespace

std::string_view urgency_name(Urgency urgency) {
  switch (urgency) {
    case Urgency::Critical: return "critical";
    case Urgency::Warning: return "warning";
    case Urgency::Healthy: return "healthy";
  }
  return "critical";
}

std::expected<HealthInputs, std::string> read_health_inputs(std::string_view json_text) {
  auto read = util::read_whole(json_text, read_health);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

std::string find_weakest(uint8_t recognition, uint8_t presence, uint8_t commerce, uint8_t heat) {
  const std::array<std::pair<uint8_t, const char*>, 4> parts = {
      {{recognition, "recognition"}, {presence, "presence"}, {commerce, "commerce"}, {heat, "heat"}}};
  auto weakest = parts[0];
  for (const auto& part : parts) {
    if (part.first < weakest.first) weakest = part;
  }
  return weakest.second;
}

HealthScore compute_health(const HealthInputs& in) {
  HealthScore out;
  const uint8_t forum = forum_part(in.reddit_subs);
  out.recognition = in.mal_members ? std::min<uint8_t>(25, catalogue_part(*in.mal_members) + forum) : forum;
  const bool any_account = in.has_official_x || in.has_official_instagram || in.has_official_tiktok || in.has_official_youtube;
  out.presence = static_cast<uint8_t>(5 * (int{in.has_official_x} + int{in.has_official_instagram} +
                                           int{in.has_official_tiktok} + int{in.has_official_youtube} +
                                           int{in.has_reddit_ama}));
  const int commerce = shop_part(in.cr_store_skus) + static_cast<int>(std::min<uint32_t>(in.funko_pop_count, 5)) +
                       (in.has_apparel ? 5 : 0) + (in.has_global_ec ? 5 : 0);
  out.commerce = static_cast<uint8_t>(std::min(25, commerce));
  const int heat = ratio_part(in.benchmark_ratio) + threads_part(in.threads_last_30d) +
                   static_cast<int>(std::min<uint8_t>(in.language_count, 5));
  out.heat = static_cast<uint8_t>(std::min(25, heat));
  if (in.mal_members) out.total = static_cast<uint8_t>(out.recognition + out.presence + out.commerce + out.heat);
  if (!out.total || !any_account || *out.total < 30) {
    out.urgency = Urgency::Critical;
  } else {
    out.urgency = *out.total < 50 ? Urgency::Warning : Urgency::Healthy;
  }
  out.weakest_category = find_weakest(out.recognition, out.presence, out.commerce, out.heat);
  return out;
}

OrderedJson to_json(const HealthScore& score) {
  OrderedJson out = QUIL_JSON_FIELDS(score, total, recognition, presence, commerce, heat);
  out["urgency"] = urgency_name(score.urgency);
  out["weakest_category"] = score.weakest_category;
  return out;
}

}  // namespace quil::ip_portfolio
