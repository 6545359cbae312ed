// A new feature folder reaches the program through its module descriptor and
// one entry in the module list, and through nothing else: a start assembled
// from the program's modules and the sample folder's
// (fixtures/sample_feature, which no file of the program names) makes its
// table, orders its follow-up target among the program's and answers its
// commands, which read its setting as the store holds it.
#include <gtest/gtest.h>

#include <vector>

#include "app/command_registry.hpp"
#include "app/fixtures/sample_feature/module.hpp"
#include "app/modules.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "meetings/follow_ups.hpp"
#include "setup_fixture.hpp"
#include "support/app_call.hpp"

namespace quil::app::test {
namespace {

class NewFeatureFolder : public SetupTest {};

TEST_F(NewFeatureFolder, NeedsNoEditOutsideItsFolderAndTheModuleList) {
  std::vector<module::Module> modules = all_modules();
  // Listed first, so only what its target runs after can put that target
  // behind the program's.
  modules.insert(modules.begin(), sample_feature::descriptor());
  auto app = make_app();
  register_all_commands(app->commands(), modules);
  SetupOptions opts = options();
  opts.modules = modules;
  auto started = run_setup(*app, opts);
  join_threads();
  ASSERT_TRUE(started) << started.error().stop_message();

  auto* store = app->try_state<db::DbState>();
  ASSERT_NE(store, nullptr);
  {
    auto held = store->lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(db::sqlite_table_exists(**held, "sample_feature_marks"));
  }

  // Right after the target it names, ahead of the program's target that
  // also runs after that one.
  const auto* lane = app->try_state<meetings::FollowUpLane>();
  ASSERT_NE(lane, nullptr);
  const meetings::FollowUpTargets& targets = lane->targets();
  ASSERT_GT(targets.place("notes_email"), 0);
  EXPECT_EQ(targets.place(sample_feature::kMarkFinishedTarget), targets.place("notes_email") + 1);
  EXPECT_EQ(targets.place("team_share"), targets.place(sample_feature::kMarkFinishedTarget) + 1);

  auto before = quil::testing::call_and_wait(*app, "sample_feature_status");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->dump(), R"({"label":"既定","marks":0})");
  {
    auto held = store->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(sample_feature::set_label(**held, "要確認"));
  }
  for (const char* meeting : {"m1", "m2", "m1"}) {
    auto marked = quil::testing::call_and_wait(*app, "sample_feature_mark", {{"meetingId", meeting}});
    ASSERT_TRUE(marked) << marked.error();
  }
  auto after = quil::testing::call_and_wait(*app, "sample_feature_status");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->dump(), R"({"label":"要確認","marks":2})");
}

}  // namespace
}  // namespace quil::app::test
