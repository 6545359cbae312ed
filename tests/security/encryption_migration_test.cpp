#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "security/encryption.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::security {
namespace {

using quil::testing::column;
using quil::testing::dump;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::table_columns;

int count_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

class EncryptionMigration : public ::testing::Test {
 protected:
  quil::testing::TempDir dir;
  db::Connection conn = quil::testing::open_store(dir.path());
};

TEST_F(EncryptionMigration, AddsEachNonceColumnOnceAndSeedsThePreference) {
  ASSERT_EQ(count_of(table_columns(conn, "segments"), "text_nonce"), 0);
  ASSERT_TRUE(migrate_encryption_columns(conn));
  std::string after_first = dump(conn);
  ASSERT_TRUE(migrate_encryption_columns(conn));
  EXPECT_EQ(dump(conn), after_first);

  EXPECT_EQ(count_of(table_columns(conn, "segments"), "text_nonce"), 1);
  EXPECT_EQ(count_of(table_columns(conn, "dictation_history"), "text_nonce"), 1);
  EXPECT_EQ(count_of(table_columns(conn, "notes"), "summary_nonce"), 1);
  EXPECT_EQ(count_of(table_columns(conn, "notes"), "action_items_nonce"), 1);
  EXPECT_EQ(scalar(conn, "SELECT type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '<null>') "
                         "FROM pragma_table_info('notes') WHERE name = 'summary_nonce'"),
            "TEXT|0|<null>");
  EXPECT_EQ(column(conn, "SELECT value FROM preferences WHERE key = 'encryption_enabled'"),
            std::vector<std::string>{"false"});
}

TEST_F(EncryptionMigration, KeepsAStoredPreference) {
  exec(conn, "INSERT INTO preferences (key, value) VALUES ('encryption_enabled', 'true')");
  ASSERT_TRUE(migrate_encryption_columns(conn));
  EXPECT_EQ(scalar(conn, "SELECT value FROM preferences WHERE key = 'encryption_enabled'"), "true");
}

TEST_F(EncryptionMigration, StopsAtTheFirstFailureKeepingEarlierColumns) {
  exec(conn, "DROP TABLE dictation_history");
  auto result = migrate_encryption_columns(conn);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to add text_nonce to dictation_history: no such table: dictation_history");
  EXPECT_EQ(count_of(table_columns(conn, "segments"), "text_nonce"), 1);
  EXPECT_EQ(count_of(table_columns(conn, "notes"), "summary_nonce"), 0);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM preferences WHERE key = 'encryption_enabled'"), "0");
}

}  // namespace
}  // namespace quil::security
