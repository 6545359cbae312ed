// The anime vertical, "anime-ip": its ten-term industry glossary, the
// source ids it reports, and the gathering of a title's signals over its
// clients (gathering.hpp). Building one sends no request; its clients are
// built once with it, from the secret store's keys and the environment,
// and shared by all of its gatherings.
#pragma once

#include <memory>
#include <string_view>

#include "util/work_lane.hpp"
#include "verticals/anime/gathering.hpp"
#include "verticals/vertical.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::verticals {

inline constexpr std::string_view kAnimeVerticalName = "anime-ip";

// The vertical with clients from the environment alone; its gatherings
// start a lane of their own on first use.
std::shared_ptr<const Vertical> make_anime_vertical();
// The vertical with its keys from the secret store (null: the environment
// only), gathering on lane (null: a lane of its own, started on first use)
// within bounds.
std::shared_ptr<const Vertical> make_anime_vertical(const security::KeyManager* keys,
                                                    std::shared_ptr<util::WorkLane> lane, GatherBounds bounds = {});
// The vertical over the given clients (tests point them at fakes).
std::shared_ptr<const Vertical> make_anime_vertical(AnimeSources sources, std::shared_ptr<util::WorkLane> lane,
                                                    GatherBounds bounds = {});

}  // namespace quil::verticals
