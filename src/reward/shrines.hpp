// The built-in shrine catalogue of the task-reward pilgrimage.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::reward {

// Fills an empty shrines table with the 16 built-in shrines, each with a map
// search link. A table that holds any row is left as it is (never topped
// up). Reports nothing: a failing count or insert is skipped, so opening
// the store never depends on it.
void seed_shrines(db::Connection& conn);

// The map-search link for a query text: every UTF-8 byte other than ASCII
// letters, digits and "-._~" is percent-encoded with upper-case hex.
std::string maps_search_url(std::string_view query);

}  // namespace quil::reward
