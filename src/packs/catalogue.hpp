// The packs the application offers, in the order the page lists them, with
// each pack's action ids in their listed order, and the verticals a call
// may ask for. The lists are fixed: they do not depend on which actions
// have a body yet.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "packs/base.hpp"

namespace quil::packs {

struct PackInfo {
  std::string_view id;  // "sales"; also the cache key's pack part
  std::span<const std::string_view> actions;
};

// marketing, sales, hr, cs, executive, product, alliance, commerce.
std::span<const PackInfo> pack_catalogue();
// The entry with exactly that id, or null.
const PackInfo* find_pack(std::string_view id);

// ["anime-ip"]
std::span<const std::string_view> available_verticals();

// A fresh pack value for a catalogue id; null for any other id.
std::unique_ptr<PackBase> make_pack(std::string_view id);

// The packs one by one (each in its folder under packs/).
std::unique_ptr<PackBase> make_marketing_pack();
std::unique_ptr<PackBase> make_sales_pack();
std::unique_ptr<PackBase> make_hr_pack();
std::unique_ptr<PackBase> make_cs_pack();
std::unique_ptr<PackBase> make_executive_pack();
std::unique_ptr<PackBase> make_product_pack();
std::unique_ptr<PackBase> make_alliance_pack();
std::unique_ptr<PackBase> make_commerce_pack();

// The dispatch every pack makes: the id of a working action runs it, a
// listed id without a body answers Unimplemented, any other UnknownAction.
struct ActionBody {
  std::string_view id;
  PackOutcome (*run)(const PackContext& context, const nlohmann::json& params);
};
PackOutcome dispatch_action(std::string_view pack_id, std::span<const ActionBody> bodies, const PackContext& context,
                            const PackAction& action);

}  // namespace quil::packs
