#include "rag/minutes_index.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::rag {
namespace {

using quil::testing::column;
using quil::testing::exec;

class MinutesIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }
  quil::testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(MinutesIndex, KeepsOneSearchableRowPerMeeting) {
  ASSERT_TRUE(insert_minutes_fts(conn_, "m1", "週次定例", "予算の承認"));
  ASSERT_TRUE(insert_minutes_fts(conn_, "m2", "商談", "価格の相談"));
  ASSERT_TRUE(insert_minutes_fts(conn_, "m1", "週次定例（改）", "納期の確認"));
  EXPECT_EQ(column(conn_, "SELECT meeting_id || '|' || title || '|' || content FROM minutes_fts ORDER BY meeting_id"),
            (std::vector<std::string>{"m1|週次定例（改）|納期の確認", "m2|商談|価格の相談"}));
  EXPECT_EQ(column(conn_, "SELECT meeting_id FROM minutes_fts WHERE minutes_fts MATCH '納期の'"),
            std::vector<std::string>{"m1"});
  EXPECT_TRUE(column(conn_, "SELECT meeting_id FROM minutes_fts WHERE minutes_fts MATCH '予算の'").empty());
}

TEST_F(MinutesIndex, FailuresNameTheStep) {
  exec(conn_, R"(
    DROP TABLE minutes_fts;
    CREATE TABLE minutes_fts (meeting_id TEXT, title TEXT, content TEXT);
    INSERT INTO minutes_fts VALUES ('m1', 'old', 'old');
    CREATE TRIGGER refuse_delete BEFORE DELETE ON minutes_fts BEGIN SELECT RAISE(ABORT, 'delete refused'); END;
  )");
  auto replaced = insert_minutes_fts(conn_, "m1", "t", "c");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "minutes_fts delete failed: delete refused");
  EXPECT_EQ(column(conn_, "SELECT title FROM minutes_fts"), std::vector<std::string>{"old"});  // nothing inserted

  exec(conn_, "DROP TRIGGER refuse_delete; CREATE TRIGGER refuse_insert BEFORE INSERT ON minutes_fts "
              "BEGIN SELECT RAISE(ABORT, 'insert refused'); END;");
  auto inserted = insert_minutes_fts(conn_, "m1", "t", "c");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), "minutes_fts insert failed: insert refused");
}

}  // namespace
}  // namespace quil::rag
