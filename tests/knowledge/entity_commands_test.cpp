#include "knowledge/commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "db/db.hpp"
#include "shell/core.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::exec;

class EntityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
    auto held = app_.try_state<db::DbState>()->lock();
    std::string rows;
    for (int i = 0; i < 25; ++i) rows += fmt::format("('e{:02}', '人{}', 'person'),", i, i);
    rows.pop_back();
    exec(**held, "INSERT INTO entities (id, name, entity_type) VALUES " + rows);
    exec(**held, "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e07', 'm1'), ('e07', 'm2'), ('e03', 'm1')");
  }
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CallContext context(app_, name, args);
    try {
      return table_.find(name)->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
};

TEST_F(EntityCommands, TopEntitiesAreTheMostMentionedUpToTheLimit) {
  struct Case {
    nlohmann::json args;
    size_t count;
  };
  for (const Case& c : {Case{nlohmann::json::object(), 20}, Case{{{"limit", 0}}, 0}, Case{{{"limit", nullptr}}, 20},
                        Case{{{"limit", 2}}, 2}}) {
    SCOPED_TRACE(c.args.dump());
    auto reply = call("cmd_get_top_entities", c.args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->size(), c.count);
  }
  auto top = *call("cmd_get_top_entities", {{"limit", 2}});
  EXPECT_EQ(top[0]["id"], "e07");
  EXPECT_EQ(top[0]["mention_count"], 2);
  EXPECT_EQ(top[1]["id"], "e03");
  std::vector<std::string> keys;
  for (auto it = top[0].begin(); it != top[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "entity_type", "role", "mention_count", "first_seen",
                                            "last_seen", "aliases", "crm_url"}));
  EXPECT_EQ(top[0]["aliases"], nlohmann::json::array());
  EXPECT_FALSE(call("cmd_get_top_entities", {{"limit", -1}}));
}

TEST_F(EntityCommands, TopEntitiesCountNoMeetingInTheTrash) {
  {
    auto held = app_.try_state<db::DbState>()->lock();
    exec(**held, "INSERT INTO meetings (id, title) VALUES ('m1', 'a'), ('m2', 'b'), ('m3', 'c')");
    exec(**held, "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e03', 'm3'), ('e03', 'm3'), ('e11', 'm3')");
    exec(**held, "UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = 'm3'");
  }
  auto top = *call("cmd_get_top_entities", {{"limit", 30}});
  std::map<std::string, int64_t> counts;
  for (const auto& entity : top) counts[entity["id"]] = entity["mention_count"];
  EXPECT_EQ(top[0]["id"], "e07");  // two live mentions beat e03's one live and two binned
  EXPECT_EQ(counts.at("e07"), 2);
  EXPECT_EQ(counts.at("e03"), 1);
  EXPECT_FALSE(counts.contains("e11"));  // known only from the trash
  EXPECT_EQ(counts.at("e00"), 0);        // never mentioned: still listed
  EXPECT_EQ(top.size(), 24u);
}

TEST_F(EntityCommands, EveryCommandAnswersLockErrorOnABrokenStore) {
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"cmd_get_top_entities", nlohmann::json::object()},
      {"cmd_get_meeting_entities", {{"meetingId", "m1"}}},
      {"cmd_get_meeting_ids_for_entity", {{"entityId", "e07"}}},
      {"cmd_get_entity_aliases", {{"entityId", "e07"}}},
      {"cmd_add_entity_alias", {{"entityId", "e07"}, {"alias", "x"}}},
      {"cmd_remove_entity_alias", {{"entityId", "e07"}, {"alias", "x"}}},
      {"cmd_merge_entities", {{"primaryId", "e07"}, {"secondaryId", "e03"}}},
      {"cmd_get_company_domains", {{"entityId", "e07"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto reply = call(name, args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text().starts_with("Lock error: ")) << reply.error();
  }
}

}  // namespace
}  // namespace quil::knowledge
