// The bulk commands over many ids go batch by batch: between two batches
// the shared store is free for the next command (the test takes its lock
// and reads it in the pause), each batch is whole when it is seen (its
// moves and audit records, or its rows and files gone), and the end result
// is that of one run over every id.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "audit/audit.hpp"
#include "library/trash.hpp"
#include "support/app_data.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"

#include <fmt/format.h>

namespace quil::library {
namespace {

using Ids = std::vector<std::string>;
using quil::testing::scalar;

// What is done after each whole batch but the last of a run over n ids.
std::vector<int64_t> whole_batches(int64_t n, size_t batch) {
  std::vector<int64_t> done;
  for (int64_t k = static_cast<int64_t>(batch); k < n; k += static_cast<int64_t>(batch)) done.push_back(k);
  return done;
}

class BulkBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("QUIL_DEVICE_SYNC");
    db::Connection conn = quil::testing::open_store(app_.path());
    ASSERT_TRUE(audit::create_audit_table(conn));
    for (int i = 0; i < kMeetings; ++i) {
      const std::string id = fmt::format("m{:04}", i);
      ids_.push_back(id);
      quil::testing::insert_meeting_row(conn, {.id = id, .audio_path = app_.audio_file(id)});
      quil::testing::exec(conn, fmt::format("INSERT INTO segments (meeting_id, text, start_sec) VALUES ('{}', '発言', 0)", id));
    }
    state_.emplace(std::move(conn));
  }

  // A count read on the shared connection, as another command would.
  int64_t count(const std::string& sql) {
    auto held = state_->lock();
    EXPECT_TRUE(held);
    return std::stoll(scalar(**held, sql));
  }
  size_t audio_files_left() {
    size_t left = 0;
    for (const std::string& id : ids_) left += std::filesystem::exists(app_.recordings_dir() / (id + ".wav"));
    return left;
  }

  static constexpr int kMeetings = 1'025;
  quil::testing::ScopedEnv env_;
  quil::testing::AppDataDir app_;
  Ids ids_;
  std::optional<db::DbState> state_;
};

TEST_F(BulkBatches, TrashAndRestoreLetTheStoreInBetweenBatchesOfWholeMoves) {
  std::vector<int64_t> trashed_in_pauses;
  auto trashed = "SELECT COUNT(*) FROM meetings WHERE deleted_at IS NOT NULL";
  auto audited = "SELECT COUNT(*) FROM audit_log WHERE action = 'meeting_deleted'";
  ASSERT_TRUE(cmd::delete_meetings(*state_, ids_, [&](auto) {
    trashed_in_pauses.push_back(count(trashed));
    EXPECT_EQ(count(audited), trashed_in_pauses.back());
  }));
  EXPECT_EQ(trashed_in_pauses, whole_batches(kMeetings, kBulkMoveBatch));
  EXPECT_EQ(count(trashed), kMeetings);
  EXPECT_EQ(count(audited), kMeetings);
  // One time for the whole call, as before the batches.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT deleted_at) FROM meetings"), 1);

  std::vector<int64_t> left_in_pauses;
  auto restored = cmd::restore_meetings(*state_, ids_, [&](auto) { left_in_pauses.push_back(count(trashed)); });
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, kMeetings);
  std::vector<int64_t> left_expected;
  for (int64_t done : whole_batches(kMeetings, kBulkMoveBatch)) left_expected.push_back(kMeetings - done);
  EXPECT_EQ(left_in_pauses, left_expected);
  EXPECT_EQ(count(trashed), 0);
}

TEST_F(BulkBatches, ADeletionForGoodRemovesEachBatchsRowsAndFilesBeforeTheNext) {
  const Ids some(ids_.begin(), ids_.begin() + 25);
  std::vector<std::pair<int64_t, size_t>> pauses;  // meetings left, audio files left
  ASSERT_TRUE(cmd::permanently_delete_meetings(*state_, app_.folders(), {}, some, [&](auto) {
    pauses.emplace_back(count("SELECT COUNT(*) FROM meetings"), audio_files_left());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_media_removals"), 0);
  }));
  std::vector<std::pair<int64_t, size_t>> expected;
  for (int64_t done : whole_batches(25, kBulkDeleteBatch)) expected.emplace_back(kMeetings - done, kMeetings - done);
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), kMeetings - 25);
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments"), kMeetings - 25);
  EXPECT_EQ(audio_files_left(), static_cast<size_t>(kMeetings - 25));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'meeting_deleted'"), 25);
}

}  // namespace
}  // namespace quil::library
