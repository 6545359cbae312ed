#include "instructions/instructions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::instructions {
namespace {

using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

db::Connection open_store(const TempDir& dir) { return quil::testing::open_store(dir.path()); }

std::string stored_value(db::Connection& conn) {
  return scalar(conn, "SELECT value FROM preferences WHERE key = 'custom_instructions'");
}

TEST(CustomInstructions, NothingSavedReadsAsEmptyText) {
  TempDir dir;
  db::DbState state(open_store(dir));
  auto text = cmd::get_instructions(state);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
}

TEST(CustomInstructions, TextComesBackExactlyAsSavedAndIsStoredAsAJsonString) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"です・ます調で書く", R"("です・ます調で書く")"},
      {"say \"hello\"", R"("say \"hello\"")"},
      {R"(C:\path\to\file)", R"("C:\\path\\to\\file")"},
      {"line one\nline two\r\n\ttabbed", R"("line one\nline two\r\n\ttabbed")"},
      {"  padded  ", R"("  padded  ")"},
      {"\"quoted whole\"", R"("\"quoted whole\"")"},
  };
  for (const auto& [text, json] : cases) {
    ASSERT_TRUE(set_custom_instructions(conn, text)) << text;
    EXPECT_EQ(stored_value(conn), json);
    auto read = get_custom_instructions(conn);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, text);
  }
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM preferences WHERE key = 'custom_instructions'"), "1");
}

TEST(CustomInstructions, ValuesWrittenByHandAreReturnedAsTheyStand) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  for (const char* value : {"plain words without quotes", "123", "{\"a\":1}", "\"unterminated"}) {
    auto insert = conn.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES ('custom_instructions', ?1)",
                               std::string_view(value));
    ASSERT_TRUE(insert);
    auto read = get_custom_instructions(conn);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, value);
  }
}

TEST(CustomInstructions, SavingReplacesTheValueAndStamp) {
  TempDir dir;
  db::DbState state(open_store(dir));
  ASSERT_TRUE(cmd::set_instructions(state, "first"));
  {
    auto conn = state.lock();
    exec(**conn, "UPDATE preferences SET updated_at = '2000-01-01 00:00:00' WHERE key = 'custom_instructions'");
  }
  auto saved = cmd::set_instructions(state, "second");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  auto conn = state.lock();
  EXPECT_EQ(stored_value(**conn), R"("second")");
  EXPECT_NE(scalar(**conn, "SELECT updated_at FROM preferences WHERE key = 'custom_instructions'"),
            "2000-01-01 00:00:00");
}

TEST(CustomInstructions, InvalidUtf8IsRefusedAndNothingIsWritten) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  ASSERT_TRUE(set_custom_instructions(conn, "kept"));
  auto saved = set_custom_instructions(conn, "bad \xFF byte");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to serialize instructions: ")) << saved.error();
  EXPECT_EQ(stored_value(conn), R"("kept")");
}

TEST(CustomInstructions, StoreFailuresNameTheirCause) {
  TempDir dir;
  db::Connection conn = open_store(dir);
  exec(conn, "INSERT INTO preferences (key, value) VALUES ('custom_instructions', X'00FF')");
  auto blob = get_custom_instructions(conn);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "Failed to get custom instructions: value is not text");

  auto reader = db::Connection::open((dir.path() / db::kDbFileName).string(), db::Connection::kReadOnlyFlags);
  ASSERT_TRUE(reader) << reader.error().message();
  auto saved = set_custom_instructions(*reader, "text");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to save custom instructions: attempt to write a readonly database");

  exec(conn, "DROP TABLE preferences");
  auto missing = get_custom_instructions(conn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to get custom instructions: no such table: preferences");
}

TEST(InstructionCommands, BrokenLockAnswersLockError) {
  TempDir dir;
  db::DbState state(open_store(dir));
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
  for (const auto& result : {cmd::get_instructions(state), cmd::set_instructions(state, "x")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Lock error: poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace quil::instructions
