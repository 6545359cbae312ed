// The marketing action "market_channel_matrix": for every title and market
// the model rates the title's presence on ten fan channels, recommends an
// action per channel, estimates the fan base and names a priority channel,
// then ranks the titles for investment. The grid rests on the model's own
// knowledge; the action shapes and bounds the request and checks the
// reply's structure.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs::marketing {

// "us", "uk", "es_la".
std::vector<std::string> default_markets();

// At most this many titles reach the model; the rest are dropped.
inline constexpr size_t kMaxMatrixIps = 10;
// A request with more markets, or with a title or market code longer than
// this, is refused rather than sent.
inline constexpr size_t kMaxMatrixMarkets = 20;
inline constexpr size_t kMaxMatrixNameChars = 200;


}  // namespace quil::packs::marketing
