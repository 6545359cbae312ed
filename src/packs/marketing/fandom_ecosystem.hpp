// The marketing action "fandom_ecosystem_map": on which platforms the fans
// of a title are active, how strongly, and which critical platforms are
// empty. The anime vertical's cached signals and the Sentinel's signals of
// a look-back window are counted per platform and scored against the
// strongest one here; the model writes the qualitative part.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs::marketing {

// "anilist*" -> "anilist", "mal*" -> "mal", "reddit*" -> "reddit",
// "news*" -> "news"; any other name is its own platform (case-sensitive).
std::string_view platform_of(std::string_view name);

struct PlatformPresence {
  std::string platform;
  uint32_t signal_count = 0;
  float presence_score = 0;  // count / largest count, at most 1
  std::string level;         // "strong" >= 0.7, "moderate" >= 0.3, "weak", "absent" for 0
};

// One entry per platform of the evidence (name, count) pairs, largest
// count first (equal counts by platform name).
std::vector<PlatformPresence> platform_presence(std::span<const std::pair<std::string, int64_t>> evidence);

// The critical channels reddit, anilist, mal, youtube, tiktok, bluesky
// (in that order) that have no signal.
std::vector<std::string> missing_critical_channels(std::span<const PlatformPresence> platforms);

// Adds the Sentinel's (kind, count) pairs to the evidence: a name already
// present keeps the larger count, a new one is appended.
void merge_evidence(std::vector<std::pair<std::string, int64_t>>& evidence,
                    std::span<const std::pair<std::string, int64_t>> sentinel_counts);


}  // namespace quil::packs::marketing
