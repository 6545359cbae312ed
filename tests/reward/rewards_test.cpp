// Rewards for finished tasks: experience, levels, the pilgrimage's stamps,
// and that an item is rewarded once.
#include "reward/rewards.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "meetings/notes_store.hpp"
#include "reward/shrines.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::reward {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

db::Connection reward_store(const quil::testing::TempDir& dir) {
  auto conn = app::open_store(dir.path());
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto created = action_items::create_action_items_table(*conn); !created) throw std::runtime_error(created.error());
  seed_shrines(*conn);
  if (auto ledger = create_reward_ledger(*conn); !ledger) throw std::runtime_error(ledger.error().text());
  return std::move(*conn);
}

class Rewards : public ::testing::Test {
 protected:
  // n new open items, their ids.
  std::vector<std::string> add_items(int n) {
    std::vector<std::string> ids;
    auto held = state_.lock();
    for (int i = 0; i < n; ++i) {
      ids.push_back(*action_items::create_manual_item(**held, fmt::format("task {}", next_++), "", std::nullopt, "",
                                                      std::nullopt));
    }
    return ids;
  }
  AwardResult award(const std::string& id) {
    auto result = award_task_completion(state_, id);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(AwardResult{});
  }
  std::string sql(std::string_view query) {
    auto held = state_.lock();
    return scalar(**held, query);
  }

  quil::testing::TempDir dir_;
  db::DbState state_{reward_store(dir_)};
  int next_ = 0;
};

TEST(LevelForXp, LevelsBeginAtFiveTimesLTimesLMinusOne) {
  struct Case {
    int64_t xp, level;
  } cases[] = {{-50, 1}, {0, 1}, {9, 1}, {10, 2}, {29, 2}, {30, 3}, {59, 3}, {60, 4}, {100, 5}, {149, 5}, {150, 6}, {210, 7}};
  for (const Case& c : cases) EXPECT_EQ(level_for_xp(c.xp), c.level) << c.xp;
}

TEST_F(Rewards, FreshStoreStartsAtAtsutaWithAnUnchosenFox) {
  auto companion = get_companion(state_);
  ASSERT_TRUE(companion) << companion.error();
  EXPECT_EQ(compact_json(to_json(*companion)),
            R"({"kind":"kon","level":1,"xp":0,"xpIntoLevel":0,"xpForNext":10,"chosen":false})");
  auto pilgrimage = get_pilgrimage_state(state_);
  ASSERT_TRUE(pilgrimage) << pilgrimage.error();
  ASSERT_TRUE(pilgrimage->current_shrine);
  EXPECT_EQ(pilgrimage->current_shrine->id, "atsuta-jingu");
  EXPECT_EQ(compact_json(to_json(*pilgrimage)).substr(compact_json(to_json(*pilgrimage)).find("\"progress\"")),
            R"("progress":0,"purifiedSteps":0,"totalShrines":16,"collectedCount":0,"remainingToSeal":5,"pilgrimageComplete":false})");
  auto shrines = get_shrines(state_);
  ASSERT_TRUE(shrines);
  ASSERT_EQ(shrines->size(), 16u);
  EXPECT_EQ(shrines->front().id, "atsuta-jingu");
  EXPECT_EQ(shrines->back().id, "yasaka-jinja");
}

TEST_F(Rewards, EachTaskGivesExperienceAndEveryFifthAStampInPilgrimageOrder) {
  const std::vector<std::string> ids = add_items(81);
  std::vector<std::string> stamps;
  AwardResult last;
  for (size_t i = 0; i < ids.size(); ++i) {
    last = award(ids[i]);
    ASSERT_TRUE(last.awarded) << i;
    if (last.goshuin_awarded) stamps.push_back(*last.awarded_shrine_name);
    if (i == 0) {
      EXPECT_EQ(compact_json(to_json(last)),
                R"({"awarded":true,"xpDelta":10,"newXp":10,"oldLevel":1,"newLevel":2,"leveledUp":true,"progress":20,)"
                R"("progressDelta":20,"goshuinAwarded":false,"awardedShrineName":null,"pilgrimageComplete":false,)"
                R"("companionKind":"kon"})");
    }
    if (i == 1) {
      EXPECT_FALSE(last.leveled_up);
    }
    if (i == 2) {
      EXPECT_EQ(last.new_level, 3);
    }
    if (i == 4) {
      EXPECT_EQ(last.awarded_shrine_name, "熱田神宮");
      EXPECT_EQ(last.progress, 0);
      auto state = get_pilgrimage_state(state_);
      EXPECT_EQ(state->current_shrine->id, "dazaifu-tenmangu");  // the lowest rank comes next
      EXPECT_EQ(state->remaining_to_seal, 5);
    }
    if (i == 79) {
      EXPECT_TRUE(last.goshuin_awarded && last.pilgrimage_complete && last.progress == 100);
    }
  }
  // The 81st: experience and a step, but no stamp is left.
  EXPECT_FALSE(last.goshuin_awarded);
  EXPECT_TRUE(last.pilgrimage_complete);
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.new_xp, 810);
  EXPECT_EQ(stamps, (std::vector<std::string>{"熱田神宮", "太宰府天満宮", "北野天満宮", "金刀比羅宮", "日光東照宮",
                                              "鶴岡八幡宮", "八坂神社", "伏見稲荷大社", "伊勢神宮", "厳島神社",
                                              "出雲大社", "春日大社", "熊野本宮大社", "明治神宮", "住吉大社",
                                              "宇佐神宮"}));
  auto state = get_pilgrimage_state(state_);
  EXPECT_EQ(state->collected_count, 16);
  EXPECT_EQ(state->purified_steps, 81);
  EXPECT_EQ(state->remaining_to_seal, 0);
  EXPECT_TRUE(state->pilgrimage_complete);
  auto goshuin = get_goshuin(state_);
  ASSERT_TRUE(goshuin);
  ASSERT_EQ(goshuin->size(), 16u);
  EXPECT_EQ(goshuin->front().shrine_id, "atsuta-jingu");  // oldest award first
}

TEST_F(Rewards, AnItemIsRewardedOnceEvenWhenReopenedOrItsNotesAreSavedAgain) {
  {
    auto held = state_.lock();
    exec(**held, "INSERT INTO meetings (id, title) VALUES ('m1', '定例')");
    ASSERT_TRUE(meetings::store_notes(**held, "m1", meetings::MeetingNotes{.action_items = {{.task = "見積もり送付"}}}, "c"));
  }
  const std::string id = sql("SELECT id FROM action_items_tracker WHERE meeting_id = 'm1'");
  EXPECT_TRUE(award(id).awarded);
  const AwardResult again = award(id);
  EXPECT_EQ(compact_json(to_json(again)),
            R"({"awarded":false,"xpDelta":0,"newXp":0,"oldLevel":0,"newLevel":0,"leveledUp":false,"progress":0,)"
            R"("progressDelta":0,"goshuinAwarded":false,"awardedShrineName":null,"pilgrimageComplete":false,)"
            R"("companionKind":"kon"})");
  EXPECT_FALSE(award("no-such-item").awarded);

  // Opened again by the user, then the notes come again: still one reward.
  {
    auto held = state_.lock();
    ASSERT_TRUE(action_items::mark_done(**held, id, false));
    ASSERT_TRUE(meetings::store_notes(**held, "m1", meetings::MeetingNotes{.action_items = {{.task = "見積もり送付"}}}, "c"));
  }
  EXPECT_EQ(sql("SELECT id || '|' || done FROM action_items_tracker WHERE meeting_id = 'm1'"), id + "|0");
  EXPECT_FALSE(award(id).awarded);
  EXPECT_EQ(sql("SELECT done FROM action_items_tracker WHERE meeting_id = 'm1'"), "1");  // finished all the same
  EXPECT_EQ(sql("SELECT xp FROM companion"), "10");
}

TEST_F(Rewards, AFailedAwardKeepsTheItemOpenAndGrantsNothing) {
  const std::string id = add_items(1).front();
  {
    auto held = state_.lock();
    exec(**held, "CREATE TRIGGER t BEFORE UPDATE ON pilgrimage BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  auto result = award_task_completion(state_, id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "pilgrimage update: disk full");
  EXPECT_EQ(sql(fmt::format("SELECT done FROM action_items_tracker WHERE id = '{}'", id)), "0");
  EXPECT_EQ(sql("SELECT xp FROM companion"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM rewarded_items"), "0");
}

TEST_F(Rewards, CompanionKindIsOneOfThree) {
  for (std::string_view bad : {"KON", "", "tora"}) {
    auto refused = set_companion_kind(state_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (CommandError{ErrorKind::InvalidInput, fmt::format("不正な相棒種別: {}", bad)}));
  }
  award(add_items(1).front());
  auto chosen = set_companion_kind(state_, "koma");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(compact_json(to_json(*chosen)),
            R"({"kind":"koma","level":2,"xp":10,"xpIntoLevel":0,"xpForNext":20,"chosen":true})");
}

TEST_F(Rewards, VisitPhotosAreCopiedImagesNeverAPathAPageNames) {
  for (const std::string& id : add_items(5)) award(id);
  const auto write = [&](std::string_view name, std::string_view bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return dir_.path() / name;
  };
  const std::filesystem::path photos = dir_.path() / "photos";
  const auto png = write("visit.png", std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-image");
  struct Case {
    std::string_view name;
    std::filesystem::path path;
  } refused[] = {
      {"a text file", write("secrets.toml", "api_key = \"sk-secret-value\"")},
      {"a folder", dir_.path()},
      {"a missing file", dir_.path() / "nope.jpg"},
      {"a system file", "/etc/passwd"},
  };
  for (const Case& c : refused) {
    auto set = set_goshuin_photo(state_, photos, "atsuta-jingu", c.path);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error(), (CommandError{ErrorKind::InvalidInput, "set_goshuin_photo: 画像ファイルを選んでください"})) << c.name;
  }
  EXPECT_EQ(sql("SELECT COALESCE(user_photo_path, '<null>') FROM goshuin"), "<null>");

  ASSERT_TRUE(set_goshuin_photo(state_, photos, "atsuta-jingu", png));
  auto entries = get_goshuin(state_);
  ASSERT_TRUE(entries);
  ASSERT_TRUE(entries->front().user_photo_path);
  const std::filesystem::path stored = *entries->front().user_photo_path;
  EXPECT_EQ(stored.parent_path(), photos);
  std::ifstream copied(stored, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-image");
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A shrine without a stamp takes no photo and copies nothing.
  ASSERT_TRUE(set_goshuin_photo(state_, dir_.path() / "other", "ise-jingu", png));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "other"));
}

TEST_F(Rewards, ReplacingAVisitPhotoRemovesOnlyTheCopyItReplaced) {
  for (const std::string& id : add_items(5)) award(id);
  namespace fs = std::filesystem;
  const fs::path photos = dir_.path() / "photos";
  const fs::path png = dir_.path() / "visit.png";
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1A\n", 8) << "image";
  const auto stored = [&] { return fs::path(sql("SELECT user_photo_path FROM goshuin WHERE shrine_id = 'atsuta-jingu'")); };
  const auto files_in_photos = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(photos)) out.push_back(entry.path());
    return out;
  };

  ASSERT_TRUE(set_goshuin_photo(state_, photos, "atsuta-jingu", png));
  const fs::path first = stored();
  ASSERT_TRUE(set_goshuin_photo(state_, photos, "atsuta-jingu", png));
  EXPECT_NE(stored(), first);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(files_in_photos(), std::vector<fs::path>{stored()});

  // A stored path that is not a plain file of the photo folder is never removed.
  const fs::path elsewhere = dir_.path() / "mine.png";
  std::ofstream(elsewhere) << "the user's own file";
  const fs::path link = photos / "link.png";
  fs::create_symlink(elsewhere, link);
  for (const fs::path& kept : {elsewhere, link, photos / ".." / "mine.png"}) {
    {
      auto held = state_.lock();
      exec(**held, fmt::format("UPDATE goshuin SET user_photo_path = '{}' WHERE shrine_id = 'atsuta-jingu'", kept.string()));
    }
    ASSERT_TRUE(set_goshuin_photo(state_, photos, "atsuta-jingu", png)) << kept;
    EXPECT_TRUE(fs::exists(elsewhere)) << kept;
    EXPECT_TRUE(fs::is_symlink(link)) << kept;
  }
}

TEST_F(Rewards, BrokenLockIsReportedByEveryCommand) {
  quil::testing::break_lock(state_);
  const CommandError broken{ErrorKind::Storage, "Lock error: poisoned lock: another task failed inside"};
  EXPECT_EQ(get_companion(state_).error(), broken);
  EXPECT_EQ(get_pilgrimage_state(state_).error(), broken);
  EXPECT_EQ(get_shrines(state_).error(), broken);
  EXPECT_EQ(award_task_completion(state_, "x").error(), broken);
}

}  // namespace
}  // namespace quil::reward
