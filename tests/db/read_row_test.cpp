// Reading a row into a record's fields in one call: each field's type says
// which storage classes it takes, and a value of any other class is an error
// that names the column, never a value made up for it.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

class ReadRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir_.path() / "rows.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }

  // The statement stepped to its one row.
  Statement row_of(std::string_view sql) {
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return std::move(*stmt);
  }

  quil::testing::TempDir dir_;
  Connection conn_;
};

std::string read_row_shown(const std::string& v) { return "'" + v + "'"; }
std::string read_row_shown(int64_t v) { return std::to_string(v); }
std::string read_row_shown(int v) { return std::to_string(v) + "i"; }
std::string read_row_shown(bool v) { return v ? "true" : "false"; }
std::string read_row_shown(double v) { return fmt::format("{}d", v); }
std::string read_row_shown(const std::vector<unsigned char>& v) {
  std::string hex = "x";
  for (unsigned char c : v) hex += fmt::format("{:02x}", c);
  return hex;
}
template <class T>
std::string read_row_shown(const std::optional<T>& v) {
  return v ? "some " + read_row_shown(*v) : "none";
}

// What column 0 reads as into a field of type T: its value, or "!" and the
// storage class the error names.
template <class T>
std::string read_row_as(const Statement& stmt) {
  T field{};
  auto read = read_column(stmt, 0, field);
  if (read) return read_row_shown(field);
  EXPECT_EQ(read.error().kind, DbError::Kind::ColumnType);
  const std::string& text = read.error().message();
  const std::string_view prefix = "Invalid column type ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  return "!" + text.substr(prefix.size(), text.find(' ', prefix.size()) - prefix.size());
}

TEST_F(ReadRow, EachKindOfFieldTakesOnlyItsOwnStorageClasses) {
  struct Case {
    std::string_view value;
    // string, optional string, int64_t, optional int64_t, int, bool, double,
    // optional double, blob, optional blob
    std::array<std::string_view, 10> reads;
  };
  const Case cases[] = {
      {"NULL", {"!Null", "none", "!Null", "none", "!Null", "!Null", "!Null", "none", "!Null", "none"}},
      {"7", {"!Integer", "!Integer", "7", "some 7", "7i", "true", "7d", "some 7d", "!Integer", "!Integer"}},
      {"0", {"!Integer", "!Integer", "0", "some 0", "0i", "false", "0d", "some 0d", "!Integer", "!Integer"}},
      {"2.5", {"!Real", "!Real", "!Real", "!Real", "!Real", "!Real", "2.5d", "some 2.5d", "!Real", "!Real"}},
      {"'abc'", {"'abc'", "some 'abc'", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text"}},
      // Text that looks like a number stays text: no field converts it.
      {"'7'", {"'7'", "some '7'", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text"}},
      // An empty text is a text, not a missing one.
      {"''", {"''", "some ''", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text", "!Text"}},
      {"X'00ff'", {"!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "x00ff", "some x00ff"}},
      {"X''", {"!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "!Blob", "x", "some x"}},
  };
  for (const Case& c : cases) {
    const Statement stmt = row_of("SELECT " + std::string(c.value) + " AS v");
    const std::array<std::string, 10> reads = {
        read_row_as<std::string>(stmt),  read_row_as<std::optional<std::string>>(stmt),
        read_row_as<int64_t>(stmt),      read_row_as<std::optional<int64_t>>(stmt),
        read_row_as<int>(stmt),          read_row_as<bool>(stmt),
        read_row_as<double>(stmt),       read_row_as<std::optional<double>>(stmt),
        read_row_as<std::vector<unsigned char>>(stmt), read_row_as<std::optional<std::vector<unsigned char>>>(stmt)};
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i], c.reads[i]) << c.value << ", field kind " << i;
  }
}

struct ReadRowEntry {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<double> score;
  bool enabled = false;
  std::vector<unsigned char> payload;
};

TEST_F(ReadRow, FillsTheFieldsInColumnOrderAndPassesOverSkippedColumns) {
  const Statement stmt = row_of("SELECT 42, 'ignored', 'Aoi', NULL, 3, 1, X'0102'");
  ReadRowEntry e;
  e.note = "stale";
  ASSERT_TRUE(read_row(stmt, e.id, skip_column, e.name, e.note, e.score, e.enabled, e.payload));
  EXPECT_EQ(e.id, 42);
  EXPECT_EQ(e.name, "Aoi");
  EXPECT_EQ(e.note, std::nullopt);  // a NULL clears what the field held
  EXPECT_EQ(e.score, 3.0);
  EXPECT_TRUE(e.enabled);
  EXPECT_EQ(e.payload, (std::vector<unsigned char>{1, 2}));
}

TEST_F(ReadRow, TheFirstColumnThatDoesNotFitIsTheErrorAndTheFieldsFromItOnKeepTheirValues) {
  const Statement stmt = row_of("SELECT 5 AS id, NULL AS name, 'later' AS note, 2.0 AS score");
  ReadRowEntry e;
  e.name = "before";
  e.note = "before";
  auto read = read_row(stmt, e.id, e.name, e.note, e.score);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, DbError::Kind::ColumnType);
  EXPECT_EQ(read.error().message(), "Invalid column type Null at index: 1, name: name");
  EXPECT_EQ(e.id, 5);
  EXPECT_EQ(e.name, "before");
  EXPECT_EQ(e.note, "before");
  EXPECT_EQ(e.score, std::nullopt);
}

// A field marked null_as_default keeps the record's default for a NULL and
// is as strict as any other field for every other storage class.
TEST_F(ReadRow, ANullAsDefaultFieldKeepsItsDefaultForNullAndReadsAnyOtherValueStrictly) {
  struct Case {
    std::string_view value;
    std::string text;    // what a text field that starts as "participant" holds after the read, or "!" + class
    std::string number;  // the same for an int64_t field that starts as 5
  };
  const Case cases[] = {
      {"NULL", "participant", "5"},
      {"'observer'", "observer", "!Text"},
      {"''", "", "!Text"},
      {"0", "!Integer", "0"},
      {"2.5", "!Real", "!Real"},
      {"X'00'", "!Blob", "!Blob"},
  };
  const auto shown = [](const Result<void>& read, const std::string& value) {
    if (read) return value;
    const std::string& text = read.error().message();
    const std::string_view prefix = "Invalid column type ";
    return "!" + text.substr(prefix.size(), text.find(' ', prefix.size()) - prefix.size());
  };
  for (const Case& c : cases) {
    const Statement stmt = row_of("SELECT " + std::string(c.value) + " AS v");
    std::string text = "participant";
    int64_t number = 5;
    const auto text_read = read_row(stmt, null_as_default(text));
    const auto number_read = read_row(stmt, null_as_default(number));
    EXPECT_EQ(shown(text_read, text), c.text) << c.value;
    EXPECT_EQ(shown(number_read, std::to_string(number)), c.number) << c.value;
  }
}

TEST_F(ReadRow, ANullAsDefaultFieldStandsInTheRowWhereItsColumnIs) {
  const Statement stmt = row_of("SELECT 'u1' AS id, NULL AS role, 'later' AS note, 7 AS style");
  ReadRowEntry e;
  e.name = "default";
  std::string style = "standard";
  auto read = read_row(stmt, skip_column, null_as_default(e.name), e.note, null_as_default(style));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Invalid column type Integer at index: 3, name: style");
  EXPECT_EQ(e.name, "default");
  EXPECT_EQ(e.note, "later");
  EXPECT_EQ(style, "standard");
}

}  // namespace
}  // namespace quil::db
