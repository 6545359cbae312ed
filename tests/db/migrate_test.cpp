#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

using quil::testing::exec;
using quil::testing::table_columns;
using quil::testing::TempDir;

TEST(ValidateSqlIdentifier, AcceptsOnlyPlainAsciiNames) {
  struct Case {
    std::string name;
    std::string error;  // "" when accepted
  } cases[] = {
      {"meetings", ""},
      {"TEXT", ""},
      {"_x9", ""},
      {"1st_column", ""},
      {"", "SQL identifier must not be empty"},
      {"user-notes", "SQL identifier contains invalid characters: user-notes"},
      {"会議", "SQL identifier contains invalid characters: 会議"},
      {"VARCHAR(20)", "SQL identifier contains invalid characters: VARCHAR(20)"},
      {"a b", "SQL identifier contains invalid characters: a b"},
      {"x;DROP", "SQL identifier contains invalid characters: x;DROP"},
  };
  for (const auto& c : cases) {
    auto result = validate_sql_identifier(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(result.error().kind, DbError::Kind::InvalidArgument);
    }
  }
}

class MigrateAddColumn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
  }
  TempDir dir_;
  Connection conn_;
};

TEST_F(MigrateAddColumn, RefusesWhatIsNotAllowListedBeforeRunningAnything) {
  struct Case {
    const char* table;
    const char* column;
    const char* definition;
    const char* error;
  } cases[] = {
      {"meeting", "user_notes", "TEXT", "unknown migration table: meeting"},
      {"preferences", "user_notes", "TEXT", "unknown migration table: preferences"},
      {"meetings", "notes_text", "TEXT", "unknown migration column: notes_text"},
      {"meetings", "user_notes; DROP TABLE meetings", "TEXT",
       "unknown migration column: user_notes; DROP TABLE meetings"},
      {"meetings", "source", "VARCHAR(20)", "SQL identifier contains invalid characters: VARCHAR(20)"},
      {"meetings", "source", "", "SQL identifier must not be empty"},
      {"meetings", "source", "   ", "SQL identifier must not be empty"},
  };
  exec(conn_, "PRAGMA query_only = 1");  // any statement that writes would fail with another text
  for (const auto& c : cases) {
    auto result = migrate_add_column(conn_, c.table, c.column, c.definition);
    ASSERT_FALSE(result.has_value()) << c.table << "." << c.column;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(MigrateAddColumn, ExistingColumnRunsNoStatement) {
  exec(conn_, "PRAGMA query_only = 1");
  EXPECT_TRUE(migrate_add_column(conn_, "meetings", "user_notes", "TEXT"));
  EXPECT_TRUE(migrate_add_column(conn_, "segments", "sync_id", "TEXT"));
  // A column that is missing does need a write, which query_only refuses.
  auto missing = migrate_add_column(conn_, "users", "device_id", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "attempt to write a readonly database");
}

TEST_F(MigrateAddColumn, AddsAMissingColumnWithItsDefinition) {
  exec(conn_, R"(
    CREATE TABLE knowledge (id TEXT PRIMARY KEY);
    INSERT INTO knowledge (id) VALUES ('k1');
  )");
  ASSERT_TRUE(migrate_add_column(conn_, "knowledge", "version", "  INTEGER NOT NULL DEFAULT 1"));
  EXPECT_EQ(table_columns(conn_, "knowledge"), (std::vector<std::string>{"id", "version"}));
  EXPECT_EQ(quil::testing::scalar(conn_, "SELECT version FROM knowledge"), "1");
}

TEST_F(MigrateAddColumn, MissingTableSurfacesSqlitesError) {
  auto result = migrate_add_column(conn_, "knowledge", "version", "INTEGER");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no such table: knowledge");
  EXPECT_EQ(result.error().kind, DbError::Kind::Sqlite);
}

}  // namespace
}  // namespace quil::db
