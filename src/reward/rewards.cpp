#include "reward/rewards.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include "action_items/tracker.hpp"
#include "util/private_files.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::reward {
namespace {

using RewardFail = std::unexpected<CommandError>;

constexpr std::string_view kShrineColumns =
    "s.id, s.name, s.rank, s.deity, s.prefecture, s.maps_url, s.seal_style, s.anim_key, "
    "EXISTS (SELECT 1 FROM goshuin g WHERE g.shrine_id = s.id)";
constexpr uintmax_t kMostPhotoBytes = 20u * 1024 * 1024;

RewardFail reward_db_fail(std::string_view prefix, const db::DbError& e) { return RewardFail(command_error(e).prefixed(prefix)); }

std::expected<void, CommandError> ensure_companion(db::Connection& conn) {
  auto done = conn.execute("INSERT OR IGNORE INTO companion (id, kind, level, xp) VALUES ('me', 'kon', 1, 0)");
  if (!done) return reward_db_fail("ensure companion: ", done.error());
  return {};
}

// The id of the first shrine without a stamp in this order ("DESC" or "ASC"
// by rank, then id); none when there is none or the read fails.
std::optional<std::string> first_uncollected_shrine(db::Connection& conn, bool rank_descending) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT id FROM shrines WHERE id NOT IN (SELECT shrine_id FROM goshuin) ORDER BY rank {}, id ASC LIMIT 1",
      rank_descending ? "DESC" : "ASC"));
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->is_null(0)) return std::nullopt;
  return stmt->column_text(0);
}

std::expected<void, CommandError> ensure_pilgrimage(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT current_shrine_id FROM pilgrimage WHERE id = 1");
  bool exists = false;
  bool has_shrine = false;
  if (stmt) {
    auto row = stmt->step();
    if (row && *row) {
      exists = true;
      has_shrine = !stmt->is_null(0);
    }
  }
  if (exists && has_shrine) return {};
  std::optional<std::string> next = first_uncollected_shrine(conn, true);
  if (exists) {
    if (!next) return {};
    auto healed = conn.execute("UPDATE pilgrimage SET current_shrine_id = ?1 WHERE id = 1 AND current_shrine_id IS NULL",
                               *next);
    if (!healed) return reward_db_fail("heal pilgrimage: ", healed.error());
    return {};
  }
  auto made = conn.execute(
      "INSERT OR IGNORE INTO pilgrimage (id, current_shrine_id, progress, purified_steps) VALUES (1, ?1, 0, 0)", next);
  if (!made) return reward_db_fail("ensure pilgrimage: ", made.error());
  return {};
}

std::expected<Shrine, db::DbError> read_shrine_row(const db::Statement& stmt) {
  Shrine shrine;
  auto read = db::read_row(stmt, shrine.id, shrine.name, shrine.rank, shrine.deity, shrine.prefecture, shrine.maps_url,
                           shrine.seal_style, shrine.anim_key, shrine.collected);
  if (!read) return std::unexpected(read.error());
  return shrine;
}

std::optional<Shrine> shrine_by_id(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM shrines s WHERE s.id = ?1", kShrineColumns));
  if (!stmt) return std::nullopt;
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto shrine = read_shrine_row(*stmt);
  return shrine ? std::optional(std::move(*shrine)) : std::nullopt;
}

int64_t reward_count(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return 0;
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : 0;
}

std::expected<Companion, CommandError> read_companion(db::Connection& conn) {
  if (auto ensured = ensure_companion(conn); !ensured) return std::unexpected(ensured.error());
  auto stmt = conn.prepare("SELECT kind, xp, chosen_at IS NOT NULL FROM companion WHERE id = 'me'");
  if (!stmt) return reward_db_fail("get_companion: ", stmt.error());
  auto row = stmt->step();
  if (!row) return reward_db_fail("get_companion: ", row.error());
  if (!*row) return RewardFail("get_companion: Query returned no rows");
  Companion companion;
  if (auto read = db::read_row(*stmt, companion.kind, companion.xp, companion.chosen); !read) {
    return reward_db_fail("get_companion: ", read.error());
  }
  companion.level = level_for_xp(companion.xp);
  companion.xp_into_level = companion.xp - 5 * (companion.level - 1) * companion.level;
  companion.xp_for_next = 10 * companion.level;
  return companion;
}

// Whether the file starts like an image the pages can show; its extension.
std::optional<std::string_view> photo_image_kind(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[12] = {};
  if (!in.read(head, sizeof head)) return std::nullopt;
  const std::string_view h(head, sizeof head);
  if (h.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (h.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "gif";
  if (h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// The photo copied into photo_dir under a new name; its path.
std::expected<std::filesystem::path, CommandError> copy_visit_photo(const std::filesystem::path& photo_dir,
                                                                    std::string_view shrine_id,
                                                                    const std::filesystem::path& photo) {
  // What the user chose is no image this takes.
  const CommandError kRefused{ErrorKind::InvalidInput, "set_goshuin_photo: 画像ファイルを選んでください"};
  std::error_code ec;
  const auto status = std::filesystem::status(photo, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return RewardFail(kRefused);
  const uintmax_t size = std::filesystem::file_size(photo, ec);
  if (ec || size > kMostPhotoBytes) return RewardFail(kRefused);
  auto kind = photo_image_kind(photo);
  if (!kind) return RewardFail(kRefused);
  std::ifstream in(photo, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return RewardFail(kRefused);
  if (auto made = util::ensure_private_folder(photo_dir); !made) return RewardFail("set_goshuin_photo: " + made.error());
  const auto copy = photo_dir / fmt::format("{}-{}.{}", shrine_id, util::new_uuid_v4(), *kind);
  if (auto written = util::write_private_file(copy, bytes); !written) {
    return RewardFail("set_goshuin_photo: " + written.error());
  }
  return copy;
}

// Removes a photo this store replaced: only a plain file (never a link)
// whose folder, resolved, is photo_dir itself, so a stored path that names
// anything else is left alone. Best effort: a copy that stays is harmless.
void remove_replaced_visit_photo(const std::filesystem::path& photo_dir, const std::filesystem::path& old_copy) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path name = old_copy.filename();
  if (name.empty() || name == "." || name == "..") return;
  const fs::path folder = fs::weakly_canonical(fs::absolute(photo_dir, ec), ec);
  if (ec) return;
  const fs::path parent = fs::weakly_canonical(fs::absolute(old_copy.parent_path(), ec), ec);
  if (ec || parent != folder) return;
  if (!fs::is_regular_file(fs::symlink_status(old_copy, ec))) return;
  fs::remove(old_copy, ec);
}

AwardResult not_awarded_result(std::string kind) { return AwardResult{.companion_kind = std::move(kind)}; }

}  // namespace

std::expected<void, CommandError> create_reward_ledger(db::Connection& conn) {
  auto made = conn.exec_batch(
      "CREATE TABLE IF NOT EXISTS rewarded_items (action_item_id TEXT PRIMARY KEY, rewarded_at TEXT NOT NULL)");
  if (!made) return reward_db_fail("Failed to create rewarded_items table: ", made.error());
  return {};
}

int64_t level_for_xp(int64_t xp) {
  const double x = static_cast<double>(std::max<int64_t>(xp, 0));
  const double level = std::floor((std::sqrt(x * 8.0 / 10.0 + 1.0) - 1.0) * 0.5) + 1.0;
  if (level >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(level);
}

OrderedJson to_json(const Companion& c) {
  return {{"kind", c.kind},           {"level", c.level},           {"xp", c.xp},
          {"xpIntoLevel", c.xp_into_level}, {"xpForNext", c.xp_for_next}, {"chosen", c.chosen}};
}

OrderedJson to_json(const Shrine& s) {
  return {{"id", s.id},         {"name", s.name},           {"rank", s.rank},
          {"deity", s.deity},   {"prefecture", s.prefecture}, {"mapsUrl", s.maps_url},
          {"sealStyle", s.seal_style}, {"animKey", s.anim_key}, {"collected", s.collected}};
}

OrderedJson to_json(const GoshuinEntry& g) {
  return {{"shrineId", g.shrine_id}, {"shrineName", g.shrine_name}, {"deity", g.deity},
          {"prefecture", g.prefecture}, {"sealStyle", g.seal_style}, {"mapsUrl", g.maps_url},
          {"awardedAt", g.awarded_at}, {"userPhotoPath", or_null(g.user_photo_path)}};
}

OrderedJson to_json(const PilgrimageState& p) {
  return {{"currentShrine", p.current_shrine ? to_json(*p.current_shrine) : OrderedJson(nullptr)},
          {"progress", p.progress},
          {"purifiedSteps", p.purified_steps},
          {"totalShrines", p.total_shrines},
          {"collectedCount", p.collected_count},
          {"remainingToSeal", p.remaining_to_seal},
          {"pilgrimageComplete", p.pilgrimage_complete}};
}

OrderedJson to_json(const AwardResult& a) {
  return {{"awarded", a.awarded},
          {"xpDelta", a.xp_delta},
          {"newXp", a.new_xp},
          {"oldLevel", a.old_level},
          {"newLevel", a.new_level},
          {"leveledUp", a.leveled_up},
          {"progress", a.progress},
          {"progressDelta", a.progress_delta},
          {"goshuinAwarded", a.goshuin_awarded},
          {"awardedShrineName", or_null(a.awarded_shrine_name)},
          {"pilgrimageComplete", a.pilgrimage_complete},
          {"companionKind", a.companion_kind}};
}

std::expected<Companion, CommandError> get_companion(db::DbState& state) {
  auto held = state.lock();
  if (!held) return RewardFail(db::lock_error(held.error()));
  return read_companion(**held);
}

std::expected<Companion, CommandError> set_companion_kind(db::DbState& state, std::string_view kind) {
  if (kind != "kon" && kind != "koma" && kind != "toki") {
    return RewardFail(CommandError{ErrorKind::InvalidInput, fmt::format("不正な相棒種別: {}", kind)});
  }
  {
    auto held = state.lock();
    if (!held) return RewardFail(db::lock_error(held.error()));
    if (auto ensured = ensure_companion(**held); !ensured) return std::unexpected(ensured.error());
    auto set = (*held)->execute("UPDATE companion SET kind = ?1, chosen_at = ?2 WHERE id = 'me'", kind,
                                util::now_rfc3339());
    if (!set) return reward_db_fail("set_companion_kind: ", set.error());
  }
  return get_companion(state);
}

std::expected<PilgrimageState, CommandError> get_pilgrimage_state(db::DbState& state) {
  auto held = state.lock();
  if (!held) return RewardFail(db::lock_error(held.error()));
  db::Connection& conn = **held;
  if (auto ensured = ensure_pilgrimage(conn); !ensured) return std::unexpected(ensured.error());
  auto stmt = conn.prepare("SELECT current_shrine_id, progress, purified_steps FROM pilgrimage WHERE id = 1");
  if (!stmt) return reward_db_fail("pilgrimage read: ", stmt.error());
  auto row = stmt->step();
  if (!row) return reward_db_fail("pilgrimage read: ", row.error());
  if (!*row) return RewardFail("pilgrimage read: Query returned no rows");
  PilgrimageState out;
  const std::optional<std::string> current = stmt->column_opt_text(0);
  out.progress = stmt->column_int(1);
  out.purified_steps = stmt->column_int(2);
  out.total_shrines = reward_count(conn, "SELECT COUNT(*) FROM shrines");
  out.collected_count = reward_count(conn, "SELECT COUNT(*) FROM goshuin");
  if (current) out.current_shrine = shrine_by_id(conn, *current);
  out.remaining_to_seal = std::max<int64_t>((119 - out.progress) / 20, 0);
  out.pilgrimage_complete = out.total_shrines > 0 && out.collected_count >= out.total_shrines;
  return out;
}

std::expected<std::vector<Shrine>, CommandError> get_shrines(db::DbState& state) {
  auto held = state.lock();
  if (!held) return RewardFail(db::lock_error(held.error()));
  auto stmt = (*held)->prepare(fmt::format("SELECT {} FROM shrines s ORDER BY s.rank DESC, s.id ASC", kShrineColumns));
  if (!stmt) return reward_db_fail("prepare: ", stmt.error());
  std::vector<Shrine> shrines;
  for (;;) {
    auto row = stmt->step();
    if (!row) return reward_db_fail("query: ", row.error());
    if (!*row) return shrines;
    auto shrine = read_shrine_row(*stmt);
    if (!shrine) return reward_db_fail("row: ", shrine.error());
    shrines.push_back(std::move(*shrine));
  }
}

std::expected<std::vector<GoshuinEntry>, CommandError> get_goshuin(db::DbState& state) {
  auto held = state.lock();
  if (!held) return RewardFail(db::lock_error(held.error()));
  auto stmt = (*held)->prepare(
      "SELECT g.shrine_id, s.name, s.deity, s.prefecture, s.seal_style, s.maps_url, g.awarded_at, g.user_photo_path "
      "FROM goshuin g JOIN shrines s ON s.id = g.shrine_id ORDER BY g.awarded_at ASC");
  if (!stmt) return reward_db_fail("prepare: ", stmt.error());
  std::vector<GoshuinEntry> entries;
  for (;;) {
    auto row = stmt->step();
    if (!row) return reward_db_fail("query: ", row.error());
    if (!*row) return entries;
    GoshuinEntry entry;
    auto read = db::read_row(*stmt, entry.shrine_id, entry.shrine_name, entry.deity, entry.prefecture, entry.seal_style,
                             entry.maps_url, entry.awarded_at, entry.user_photo_path);
    if (!read) return reward_db_fail("row: ", read.error());
    entries.push_back(std::move(entry));
  }
}

std::expected<void, CommandError> set_goshuin_photo(db::DbState& state, const std::filesystem::path& photo_dir,
                                                    std::string_view shrine_id, const std::filesystem::path& photo) {
  auto held = state.lock();
  if (!held) return RewardFail(db::lock_error(held.error()));
  db::Connection& conn = **held;
  std::optional<std::string> previous;
  {
    auto stamp = conn.prepare("SELECT user_photo_path FROM goshuin WHERE shrine_id = ?1");
    if (!stamp) return reward_db_fail("set_goshuin_photo: ", stamp.error());
    stamp->bind(1, shrine_id);
    auto row = stamp->step();
    if (!row) return reward_db_fail("set_goshuin_photo: ", row.error());
    if (!*row) return {};  // no stamp: nothing to attach the photo to
    previous = stamp->column_opt_text(0);
  }
  auto copy = copy_visit_photo(photo_dir, shrine_id, photo);
  if (!copy) return std::unexpected(copy.error());
  auto set = conn.execute("UPDATE goshuin SET user_photo_path = ?1 WHERE shrine_id = ?2", copy->string(), shrine_id);
  if (!set) {
    std::error_code ec;
    std::filesystem::remove(*copy, ec);
    return reward_db_fail("set_goshuin_photo: ", set.error());
  }
  // The new copy is stored; the one it replaces would otherwise stay for good.
  if (previous && !previous->empty() && std::filesystem::path(*previous) != *copy) {
    remove_replaced_visit_photo(photo_dir, *previous);
  }
  return {};
}

namespace {

std::string stored_companion_kind(db::Connection& conn) {
  std::string kind = "kon";
  if (auto stmt = conn.prepare("SELECT kind FROM companion WHERE id = 'me'")) {
    auto row = stmt->step();
    if (row && *row && !stmt->is_null(0)) kind = stmt->column_text(0);
  }
  return kind;
}

// The companion's XP for one task, and the levels before and after.
std::expected<void, CommandError> add_task_xp(db::Connection& conn, AwardResult& result) {
  {
    auto stmt = conn.prepare("SELECT xp FROM companion WHERE id = 'me'");
    if (!stmt) return reward_db_fail("xp read: ", stmt.error());
    auto row = stmt->step();
    if (!row) return reward_db_fail("xp read: ", row.error());
    if (!*row) return RewardFail("xp read: Query returned no rows");
    const int64_t xp = stmt->column_int(0);
    result.new_xp = xp + kXpPerTask;
    result.old_level = level_for_xp(xp);
    result.new_level = level_for_xp(result.new_xp);
    result.leveled_up = result.old_level < result.new_level;
  }
  if (auto set = conn.execute("UPDATE companion SET xp = ?1, level = ?2 WHERE id = 'me'", result.new_xp,
                              result.new_level);
      !set) {
    return reward_db_fail("xp update: ", set.error());
  }
  return {};
}

// One task's step along the pilgrimage: a full shrine's progress stamps its
// goshuin and moves on to the next shrine not yet collected (none left:
// the pilgrimage is complete).
std::expected<void, CommandError> advance_pilgrimage(db::Connection& conn, const std::string& now, AwardResult& result) {
  std::optional<std::string> current;
  int64_t progress = 0;
  int64_t steps = 0;
  {
    auto stmt = conn.prepare("SELECT current_shrine_id, progress, purified_steps FROM pilgrimage WHERE id = 1");
    if (!stmt) return reward_db_fail("pilgrimage read: ", stmt.error());
    auto row = stmt->step();
    if (!row) return reward_db_fail("pilgrimage read: ", row.error());
    if (!*row) return RewardFail("pilgrimage read: Query returned no rows");
    current = stmt->column_opt_text(0);
    progress = stmt->column_int(1);
    steps = stmt->column_int(2);
  }
  progress += kProgressPerTask;
  if (progress >= kProgressPerShrine) {
    if (current) {
      auto stamped = conn.execute("INSERT OR IGNORE INTO goshuin (shrine_id, awarded_at) VALUES (?1, ?2)", *current, now);
      if (!stamped) return reward_db_fail("award goshuin: ", stamped.error());
      if (*stamped == 1) {
        result.goshuin_awarded = true;
        if (auto shrine = shrine_by_id(conn, *current)) result.awarded_shrine_name = shrine->name;
      }
    }
    if (std::optional<std::string> next = first_uncollected_shrine(conn, false)) {
      current = std::move(next);
      progress -= kProgressPerShrine;
    } else {
      result.pilgrimage_complete = true;
      progress = kProgressPerShrine;
    }
  }
  if (auto set = conn.execute("UPDATE pilgrimage SET current_shrine_id = ?1, progress = ?2, purified_steps = ?3 WHERE id = 1",
                              current, progress, steps + 1);
      !set) {
    return reward_db_fail("pilgrimage update: ", set.error());
  }
  result.progress = progress;
  return {};
}

}  // namespace

std::expected<AwardResult, CommandError> award_task_completion(db::DbState& state, std::string_view action_item_id) {
  auto held = state.lock();
  if (!held) return RewardFail(db::lock_error(held.error()));
  db::Connection& conn = **held;
  if (auto ensured = ensure_companion(conn); !ensured) return std::unexpected(ensured.error());
  if (auto ensured = ensure_pilgrimage(conn); !ensured) return std::unexpected(ensured.error());
  if (auto ledger = create_reward_ledger(conn); !ledger) return std::unexpected(ledger.error());
  std::string kind = stored_companion_kind(conn);
  auto done = action_items::item_done_value(conn, action_item_id);
  if (!done || !*done || **done != 0) return not_awarded_result(std::move(kind));
  const std::string now = util::now_rfc3339();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return reward_db_fail("tx: ", tx.error());
  // An item rewarded before (then opened again) is finished without a
  // second reward.
  auto ledger = conn.execute(
      "INSERT OR IGNORE INTO rewarded_items (action_item_id, rewarded_at) VALUES (?1, ?2)", action_item_id, now);
  if (!ledger) return reward_db_fail("mark done: ", ledger.error());
  if (auto marked = action_items::mark_done(conn, action_item_id, true); !marked) return RewardFail("mark done: " + marked.error());
  if (*ledger == 0) {
    if (auto committed = tx->commit(); !committed) return reward_db_fail("commit: ", committed.error());
    return not_awarded_result(std::move(kind));
  }
  AwardResult result{.awarded = true, .xp_delta = kXpPerTask, .progress_delta = kProgressPerTask, .companion_kind = kind};
  if (auto added = add_task_xp(conn, result); !added) return std::unexpected(std::move(added.error()));
  if (auto advanced = advance_pilgrimage(conn, now, result); !advanced) return std::unexpected(std::move(advanced.error()));
  if (auto committed = tx->commit(); !committed) return reward_db_fail("commit: ", committed.error());
  return result;
}

}  // namespace quil::reward
