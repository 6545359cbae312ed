// The transcript index follows a segment's text, and only its text: a
// write of any other column (a sync id given to every row of an old store,
// a speaker renamed, an edit mark) leaves the index as it was, with no
// entry written, whether the store was made by this build or by one whose
// update trigger fired on every write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

// What the index holds on disk, block by block: any entry written (even a
// delete and an insert of the same text) adds or changes a block.
std::vector<std::string> index_blocks(Connection& conn) {
  return column(conn, "SELECT id || ':' || hex(block) FROM segments_fts_data ORDER BY id");
}

std::vector<std::string> matches(Connection& conn, const std::string& query) {
  return column(conn, "SELECT rowid FROM segments_fts WHERE segments_fts MATCH '" + query + "' ORDER BY rowid");
}

// The index agrees with the segments' text (an error fails the test).
void expect_index_matches_text(Connection& conn) {
  EXPECT_EQ(quil::testing::exec_error(conn, "INSERT INTO segments_fts(segments_fts) VALUES ('integrity-check')"), "");
}

enum class Shape { Current, OldPlain, OldSkippingEncrypted };

// A store with two segments whose segments_au is of the given shape; an old
// shape is left by an earlier build and found by the next open.
Connection store_of_shape(const quil::testing::TempDir& dir, Shape shape) {
  {
    Connection conn = quil::testing::open_store(dir.path());
    if (shape == Shape::OldSkippingEncrypted) {
      exec(conn, R"(
        ALTER TABLE segments ADD COLUMN text_nonce TEXT;
        DROP TRIGGER segments_au;
        CREATE TRIGGER segments_au AFTER UPDATE ON segments BEGIN
          INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', old.id, old.text WHERE old.text_nonce IS NULL;
          INSERT INTO segments_fts(rowid, text) SELECT new.id, new.text WHERE new.text_nonce IS NULL;
        END;
      )");
    } else if (shape == Shape::OldPlain) {
      exec(conn, R"(
        DROP TRIGGER segments_au;
        CREATE TRIGGER segments_au AFTER UPDATE ON segments BEGIN
          INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', old.id, old.text);
          INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
        END;
      )");
    }
    exec(conn, R"(
      INSERT INTO meetings (id) VALUES ('m1');
      INSERT INTO segments (id, meeting_id, speaker, start_sec, end_sec, text)
        VALUES (1, 'm1', '佐藤', 0, 2, '予算の確認をします'), (2, 'm1', '鈴木', 2, 4, '納期は来週です');
    )");
  }
  return quil::testing::open_store(dir.path());
}

TEST(SegmentIndexTriggers, WritingAnythingButTheTextLeavesTheIndexUnwritten) {
  const char* other_columns[] = {
      "UPDATE segments SET sync_id = lower(hex(randomblob(16)))",
      "UPDATE segments SET speaker = '話者1' WHERE id = 1",
      "UPDATE segments SET updated_at = '2026-01-05T10:00:00+00:00', is_edited = 1",
      "UPDATE segments SET start_sec = start_sec + 1, end_sec = end_sec + 1",
      "UPDATE segments SET words_json = '[]'",
      "UPDATE segments SET text = text",  // named, but the same text
  };
  for (Shape shape : {Shape::Current, Shape::OldPlain, Shape::OldSkippingEncrypted}) {
    SCOPED_TRACE("store shape " + std::to_string(static_cast<int>(shape)));
    quil::testing::TempDir dir;
    Connection conn = store_of_shape(dir, shape);
    const auto before = index_blocks(conn);
    ASSERT_FALSE(before.empty());
    for (const char* update : other_columns) {
      exec(conn, update);
      EXPECT_EQ(index_blocks(conn), before) << update;
    }
    EXPECT_EQ(matches(conn, "予算の確認"), std::vector<std::string>{"1"});
    expect_index_matches_text(conn);

    // A change of the text itself still reaches the index.
    exec(conn, "UPDATE segments SET text = '会場は大阪です', speaker = '田中' WHERE id = 2");
    EXPECT_NE(index_blocks(conn), before);
    EXPECT_EQ(matches(conn, "納期は"), std::vector<std::string>{});
    EXPECT_EQ(matches(conn, "大阪です"), std::vector<std::string>{"2"});
    expect_index_matches_text(conn);
  }
}

TEST(SegmentIndexTriggers, AnOldStoreKeepsLeavingEncryptedTextOutOfTheIndex) {
  quil::testing::TempDir dir;
  Connection conn = store_of_shape(dir, Shape::OldSkippingEncrypted);
  EXPECT_NE(scalar(conn, "SELECT sql FROM sqlite_master WHERE name = 'segments_au'").find("UPDATE OF"),
            std::string::npos);
  // Encrypting a segment takes it out of the index; decrypting puts it back.
  exec(conn, "UPDATE segments SET text = 'c2VjcmV0', text_nonce = 'bm9uY2U=' WHERE id = 1");
  EXPECT_EQ(matches(conn, "予算の確認"), std::vector<std::string>{});
  EXPECT_EQ(matches(conn, "c2VjcmV0"), std::vector<std::string>{});
  exec(conn, "UPDATE segments SET text = '予算の確認をします', text_nonce = NULL WHERE id = 1");
  EXPECT_EQ(matches(conn, "予算の確認"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace quil::db
