// A store whose segments have no sync id (an older version's, or one another
// program wrote) opens, start-up ends and the window's first command is
// answered before the fill-in of sync ids has done anything; let go, the
// fill-in gives every segment an id and makes their unique index.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "app/command_registry.hpp"
#include "app/run.hpp"
#include "app/setup_fixture.hpp"
#include "db/db.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"

namespace quil::app::test {
namespace {

using quil::testing::scalar;

constexpr int kSyncIdFillSegments = 5'000;

TEST_F(SetupTest, TheFirstCommandIsAnsweredBeforeTheSyncIdFillInAndTheFillInCompletes) {
  {
    auto conn = quil::testing::open_store(data_dir());
    quil::testing::insert_meeting_row(conn, {.id = "old"});
    quil::testing::exec(conn, "DROP INDEX idx_segments_sync_id; BEGIN");
    for (int i = 0; i < kSyncIdFillSegments; ++i) {
      quil::testing::exec(conn, "INSERT INTO segments (meeting_id, start_sec, text) VALUES ('old', " +
                                    std::to_string(i) + ", '昔の発言')");
    }
    quil::testing::exec(conn, "COMMIT");
  }
  std::vector<std::function<void(std::stop_token)>> held;
  SetupOptions opts = options();
  opts.start_thread = [&](std::function<void(std::stop_token)> f) -> std::expected<void, std::string> {
    held.push_back(std::move(f));
    return {};
  };
  auto app = make_app();
  register_all_commands(app->commands());
  ASSERT_TRUE(run_setup(*app, opts));

  std::mutex mutex;
  std::optional<shell::Reply> reply;
  ASSERT_TRUE(app->dispatch("get_preferences", nlohmann::json::object(), [&](shell::Reply r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
  }));
  app->wait_idle();
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(reply && reply->has_value()) << (reply ? reply->error() : "no reply");
  }
  auto* db = app->try_state<db::DbState>();
  ASSERT_NE(db, nullptr);
  {
    auto conn = db->lock();
    ASSERT_TRUE(conn);
    EXPECT_EQ(scalar(**conn, "SELECT count(*) FROM segments WHERE sync_id IS NULL"),
              std::to_string(kSyncIdFillSegments))
        << "start-up gave no segment a sync id on its own path";
  }

  for (auto& thread : held) threads_.emplace_back(std::move(thread));
  join_threads();
  auto conn = db->lock();
  ASSERT_TRUE(conn);
  EXPECT_EQ(scalar(**conn, "SELECT count(*) FROM segments WHERE sync_id IS NULL OR length(sync_id) <> 32"), "0");
  EXPECT_EQ(scalar(**conn, "SELECT count(DISTINCT sync_id) FROM segments"), std::to_string(kSyncIdFillSegments));
  EXPECT_EQ(scalar(**conn, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_segments_sync_id'"), "1");
}

}  // namespace
}  // namespace quil::app::test
