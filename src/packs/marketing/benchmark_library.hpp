// The marketing action "benchmark_library_lookup": peer titles of similar
// size for a target title, proposed by the model from its own knowledge,
// with how far each has gone abroad, the target's gaps and recommended
// actions. The request is grounded in the target's AniList figures from
// the anime vertical's cached signals (labelled as AniList's), and the
// target and every peer get a cover image from the catalogues.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"
#include "signals/signal.hpp"

namespace quil::packs::marketing {

// The target's figures from the first "anilist" signal whose value is an
// object: AniList's media id, its average score brought to 0-10, its
// popularity; and the number of distinct sources among all signals.
struct TargetFigures {
  std::optional<int64_t> anilist_id;
  std::optional<double> score;
  std::optional<int64_t> popularity;
  size_t source_count = 0;
};
TargetFigures target_figures(std::span<const signals::ExternalSignal> signals);

// The user message: the target, the peer count asked for, the three
// AniList lines ("None" or "Some(...)") and the number of sources.
std::string benchmark_user_message(const std::string& target_ip, uint32_t peer_count, const TargetFigures& figures);

}  // namespace quil::packs::marketing
