// A tracked title's health: a 0-100 score of four 0-25 parts (recognition,
// presence, commerce, heat) from fourteen facts the page gives, its weakest
// part and how urgent its case is. Pure; no model, network or store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quil::ip_portfolio {

struct HealthInputs {
  std::optional<uint32_t> mal_members;  // absent: the title has no catalogue entry
  uint32_t reddit_subs = 0;
  bool has_official_x = false;
  bool has_official_instagram = false;
  bool has_official_tiktok = false;
  bool has_official_youtube = false;
  bool has_reddit_ama = false;
  uint32_t cr_store_skus = 0;
  uint32_t funko_pop_count = 0;
  bool has_apparel = false;
  bool has_global_ec = false;
  float benchmark_ratio = 0;
  uint32_t threads_last_30d = 0;
  uint8_t language_count = 0;
};

enum class Urgency { Critical, Warning, Healthy };
// "critical", "warning", "healthy".
std::string_view urgency_name(Urgency urgency);

struct HealthScore {
  std::optional<uint8_t> total;  // absent when mal_members is not given
  uint8_t recognition = 0;
  uint8_t presence = 0;
  uint8_t commerce = 0;
  uint8_t heat = 0;
  Urgency urgency = Urgency::Critical;
  std::string weakest_category;
};

// Reads the page's record: an object of the fourteen keys (others are
// passed over; mal_members may be absent or null) or an array of exactly
// fourteen values in declaration order (null only first). The errors are
// the strict reader's, "struct HealthInputs" naming the record.
std::expected<HealthInputs, std::string> read_health_inputs(std::string_view json_text);

HealthScore compute_health(const HealthInputs& inputs);

// The smallest part's name; a tie goes to the first of recognition,
// presence, commerce, heat.
std::string find_weakest(uint8_t recognition, uint8_t presence, uint8_t commerce, uint8_t heat);

// Keys in the order of HealthScore; total null when absent.
OrderedJson to_json(const HealthScore& score);

}  // namespace quil::ip_portfolio
