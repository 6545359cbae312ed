#include "knowledge/aliases.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "knowledge/entity_mentions.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

class EntityAliases : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
    // Names as notes write them: with and without a space, full-width and ASCII.
    exec(conn_, R"(INSERT INTO entities (id, name, entity_type) VALUES
      ('yamada', '山田 太郎', 'person'), ('suzuki', '鈴木一郎', 'person'),
      ('acme', 'ABC商事', 'company'), ('acme2', 'ＡＢＣ商事', 'company'),
      ('tanaka', '田中', 'person'))");
  }
  std::string aliases_text(std::string_view id) {
    return scalar(conn_, fmt::format("SELECT COALESCE(aliases, 'NULL') FROM entities WHERE id = '{}'", id));
  }
  void mention(std::string_view entity, std::string_view meeting) {
    ASSERT_TRUE(record_mention(conn_, entity, meeting));
  }
  quil::testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(EntityAliases, AddingTrimsUnicodeSpaceAndSkipsWhatIsAlreadyThere) {
  struct Case {
    const char* entity;
    const char* alias;
    const char* stored_after;  // the aliases column afterwards
  };
  const Case cases[] = {
      {"yamada", "\u3000山田太郎\u3000", R"(["山田太郎"])"},  // full-width spaces trimmed; spaceless form differs from the name
      {"yamada", "山田太郎", R"(["山田太郎"])"},                // already there
      {"yamada", "山田 太郎", R"(["山田太郎"])"},               // the entity's own name
      {"yamada", " \u3000 ", R"(["山田太郎"])"},                // only spaces
      {"yamada", "ヤマダ", R"(["山田太郎","ヤマダ"])"},         // appended in order, UTF-8 unescaped
      {"acme", "ＡＢＣ商事", "NULL"},                            // another company's name: refused below
      {"acme", "ABC", R"(["ABC"])"},
      {"acme2", "abc", R"(["abc"])"},                            // case matters: not ABC商事's alias
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    (void)add_entity_alias(conn_, c.entity, c.alias);
    EXPECT_EQ(aliases_text(c.entity), c.stored_after);
  }
}

TEST_F(EntityAliases, AnAliasTakenBySameKindIsRefusedInJapaneseAndAnotherKindMayShareIt) {
  ASSERT_TRUE(add_entity_alias(conn_, "yamada", "やまちゃん"));
  struct Case {
    const char* entity;
    const char* alias;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"suzuki", "山田 太郎", "別名「山田 太郎」は既に「山田 太郎」に登録されています"},
      {"suzuki", "やまちゃん", "別名「やまちゃん」は既に「山田 太郎」に登録されています"},
      {"acme", "ＡＢＣ商事", "別名「ＡＢＣ商事」は既に「ＡＢＣ商事」に登録されています"},
      {"acme", "やまちゃん", std::nullopt},  // a company may carry a person's alias
      {"missing", "x", "Entity not found: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    auto added = add_entity_alias(conn_, c.entity, c.alias);
    if (c.error) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), *c.error);
    } else {
      EXPECT_TRUE(added) << added.error();
    }
  }
  EXPECT_EQ(aliases_text("suzuki"), "NULL");
}

TEST_F(EntityAliases, RemovingMatchesExactlyAndLeavesAnEmptyArray) {
  ASSERT_TRUE(add_entity_alias(conn_, "yamada", "山田太郎"));
  ASSERT_TRUE(remove_entity_alias(conn_, "yamada", " 山田太郎"));  // not trimmed: nothing removed
  EXPECT_EQ(aliases_text("yamada"), R"(["山田太郎"])");
  ASSERT_TRUE(remove_entity_alias(conn_, "yamada", "山田太郎"));
  EXPECT_EQ(aliases_text("yamada"), "[]");
  EXPECT_TRUE(get_entity_aliases(conn_, "yamada")->empty());
  EXPECT_EQ(get_entity_aliases(conn_, "missing").error(), "Entity not found: missing");
  EXPECT_EQ(remove_entity_alias(conn_, "missing", "x").error(), "Failed to load aliases: Query returned no rows");
}

TEST_F(EntityAliases, NotesThatUseAnAliasAreRecordedAgainstItsEntity) {
  ASSERT_TRUE(add_entity_alias(conn_, "yamada", "山田太郎"));
  ASSERT_TRUE(sync_meeting_entities(conn_, "m1",
                                    R"({"entities":[{"name":"山田太郎","type":"person"},{"name":"山田太郎","type":"company"}]})"));
  EXPECT_EQ(column(conn_, "SELECT e.id FROM entity_mentions m JOIN entities e ON e.id = m.entity_id "
                          "WHERE e.entity_type = 'person'"),
            std::vector<std::string>{"yamada"});
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM entities WHERE name = '山田太郎' AND entity_type = 'company'"), "1");
}

TEST_F(EntityAliases, MergingFoldsNameAliasesAndMentionsIntoThePrimary) {
  // The primary's own name among the secondary's aliases is not added again.
  exec(conn_, R"(UPDATE entities SET aliases = '["スズキ","山田 太郎"]' WHERE id = 'suzuki')");
  mention("yamada", "m1");
  mention("suzuki", "m1");
  mention("suzuki", "m2");
  ASSERT_TRUE(merge_entities(conn_, "yamada", "suzuki"));
  EXPECT_EQ(aliases_text("yamada"), R"(["鈴木一郎","スズキ"])");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM entities WHERE id = 'suzuki'"), "0");
  EXPECT_EQ(column(conn_, "SELECT DISTINCT meeting_id FROM entity_mentions WHERE entity_id = 'yamada' ORDER BY 1"),
            (std::vector<std::string>{"m1", "m2"}));
  auto merged = get_entity(conn_, "yamada");
  EXPECT_EQ((*merged)->mention_count, 3);

  ASSERT_TRUE(merge_entities(conn_, "yamada", "yamada"));  // itself: nothing changes
  EXPECT_EQ(aliases_text("yamada"), R"(["鈴木一郎","スズキ"])");
}

TEST_F(EntityAliases, AMergeThatWouldCollideWithAThirdEntityWritesNothing) {
  // A person may carry a company's name as an alias; folded into a company,
  // that name would then belong to two companies.
  ASSERT_TRUE(add_entity_alias(conn_, "suzuki", "ＡＢＣ商事"));
  mention("suzuki", "m1");
  auto merged = merge_entities(conn_, "acme", "suzuki");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "統合できません: 名前「ＡＢＣ商事」は既に「ＡＢＣ商事」に登録されています");
  EXPECT_EQ(aliases_text("acme"), "NULL");
  EXPECT_EQ(scalar(conn_, "SELECT entity_id FROM entity_mentions"), "suzuki");
  EXPECT_EQ(merge_entities(conn_, "yamada", "ghost").error(), "Entity not found: ghost");
}

TEST_F(EntityAliases, AFailedStepInsideTheMergeRollsEverythingBack) {
  mention("suzuki", "m1");
  exec(conn_, "CREATE TRIGGER keep_suzuki BEFORE DELETE ON entities WHEN old.id = 'suzuki' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto merged = merge_entities(conn_, "yamada", "suzuki");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "Failed to delete secondary entity: refused");
  EXPECT_EQ(aliases_text("yamada"), "NULL");
  EXPECT_EQ(scalar(conn_, "SELECT entity_id FROM entity_mentions"), "suzuki");
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(EntityAliases, CompanyDomainsLeaveOutFreeMailAndTheUsersOwn) {
  exec(conn_, R"(INSERT INTO users (id, email) VALUES ('u1', ' Me@Self.JP ');
    INSERT INTO meetings (id, title, attendee_emails) VALUES
      ('m1', 't', 'a@Acme.co.jp, b@acme.co.jp ,c@gmail.com,me@self.jp,x@y@Z.com,bad,last@'),
      ('m2', 't', 'd@yahoo.co.jp, e@partner.com'), ('m3', 't', NULL))");
  mention("acme", "m1");
  mention("acme", "m2");
  mention("acme", "m3");
  auto domains = get_company_domains_for_entity(conn_, "acme");
  ASSERT_TRUE(domains) << domains.error();
  std::ranges::sort(*domains);
  EXPECT_EQ(*domains, (std::vector<std::string>{"acme.co.jp", "partner.com", "z.com"}));
  EXPECT_TRUE(get_company_domains_for_entity(conn_, "tanaka")->empty());
}

// The page shows what the meetings outside the trash say: a meeting moved
// to the trash takes its attendees' domains with it, and every consumer
// web-mail service is left out under each of its domains.
TEST_F(EntityAliases, CompanyDomainsComeOnlyFromMeetingsOutsideTheTrashWithoutAnyWebMail) {
  exec(conn_, R"(INSERT INTO meetings (id, title, attendee_emails) VALUES
      ('live', 't', 'a@acme.co.jp, p@proton.me, q@protonmail.com, r@ME.com, s@163.com'),
      ('binned', 't', 'boss@secret.example'))");
  exec(conn_, "UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = 'binned'");
  mention("acme", "live");
  mention("acme", "binned");
  EXPECT_EQ(*get_company_domains_for_entity(conn_, "acme"), std::vector<std::string>{"acme.co.jp"});
}

}  // namespace
}  // namespace quil::knowledge
