// The anime vertical, "anime-ip": its ten-term industry glossary. Each call
// of make_anime_vertical builds a separate value and sends no request.
#pragma once

#include <memory>
#include <string_view>

#include "verticals/vertical.hpp"

namespace quil::verticals {

inline constexpr std::string_view kAnimeVerticalName = "anime-ip";

std::shared_ptr<const Vertical> make_anime_vertical();

}  // namespace quil::verticals
