// Rewards for finished tasks: a companion (kon, koma or toki) gains 10
// experience per task, and a pilgrimage walks one shrine of the built-in
// catalogue after another, 20 progress per task; the fifth task of a
// shrine fills its approach and awards its seal stamp (goshuin).
//
// award_task_completion marks the tracker item done and grants everything
// in one transaction. An item earns its reward once only: the ledger
// rewarded_items keeps the ids that did, and an item keeps its id when its
// meeting's notes are saved again. An item already done, unknown, or
// rewarded before earns nothing.
//
// Every operation takes the DbState lock for its whole length. Record keys
// in JSON are camelCase.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::reward {

inline constexpr int64_t kXpPerTask = 10;
inline constexpr int64_t kProgressPerTask = 20;
inline constexpr int64_t kProgressPerShrine = 100;

// Creates the ledger of rewarded item ids when missing. Start-up calls it
// beside seed_shrines.
std::expected<void, CommandError> create_reward_ledger(db::Connection& conn);

// level = floor((sqrt(xp * 8 / 10 + 1) - 1) * 0.5) + 1, xp below 0 taken
// as 0: level L begins at 5 * L * (L - 1) experience.
int64_t level_for_xp(int64_t xp);

struct Companion {
  std::string kind;
  int64_t level = 1;
  int64_t xp = 0;
  int64_t xp_into_level = 0;
  int64_t xp_for_next = 10;
  bool chosen = false;
};

struct Shrine {
  std::string id, name;
  int64_t rank = 0;
  std::string deity, prefecture, maps_url, seal_style, anim_key;
  bool collected = false;
};

struct GoshuinEntry {
  std::string shrine_id, shrine_name, deity, prefecture, seal_style, maps_url, awarded_at;
  std::optional<std::string> user_photo_path;
};

struct PilgrimageState {
  std::optional<Shrine> current_shrine;
  int64_t progress = 0, purified_steps = 0, total_shrines = 0, collected_count = 0, remaining_to_seal = 0;
  bool pilgrimage_complete = false;
};

struct AwardResult {
  bool awarded = false;
  int64_t xp_delta = 0, new_xp = 0, old_level = 0, new_level = 0;
  bool leveled_up = false;
  int64_t progress = 0, progress_delta = 0;
  bool goshuin_awarded = false;
  std::optional<std::string> awarded_shrine_name;
  bool pilgrimage_complete = false;
  std::string companion_kind;
};

OrderedJson to_json(const Companion& companion);
OrderedJson to_json(const Shrine& shrine);
OrderedJson to_json(const GoshuinEntry& entry);
OrderedJson to_json(const PilgrimageState& state);
OrderedJson to_json(const AwardResult& result);

// The store's failures carry its kind (a broken lock: "Lock error: ...",
// Storage).
std::expected<Companion, CommandError> get_companion(db::DbState& state);
// kind must be exactly "kon", "koma" or "toki" ("不正な相棒種別: <kind>",
// InvalidInput).
std::expected<Companion, CommandError> set_companion_kind(db::DbState& state, std::string_view kind);
std::expected<PilgrimageState, CommandError> get_pilgrimage_state(db::DbState& state);
// Rank descending, then id.
std::expected<std::vector<Shrine>, CommandError> get_shrines(db::DbState& state);
// Oldest award first.
std::expected<std::vector<GoshuinEntry>, CommandError> get_goshuin(db::DbState& state);

// Attaches the user's photo of a visit to a collected stamp. The file is
// not referred to where it lies: it must be a readable image (JPEG, PNG,
// GIF or WebP, at most 20 MB) and is copied into photo_dir (0600), and the
// copy's path is stored; a path that names anything else is refused
// ("set_goshuin_photo: 画像ファイルを選んでください", InvalidInput), so a page cannot make
// the store keep an arbitrary path. Once the new copy is stored, the copy
// it replaces is removed (only a plain file in photo_dir; a stored path
// naming anything else is left alone). A shrine without a stamp changes
// nothing and succeeds.
std::expected<void, CommandError> set_goshuin_photo(db::DbState& state, const std::filesystem::path& photo_dir,
                                                    std::string_view shrine_id, const std::filesystem::path& photo);

std::expected<AwardResult, CommandError> award_task_completion(db::DbState& state, std::string_view action_item_id);

}  // namespace quil::reward
