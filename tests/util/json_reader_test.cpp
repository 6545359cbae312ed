#include "util/json_reader.hpp"

#include <gtest/gtest.h>

namespace quil::util {
namespace {

struct Pair {
  std::string name;
  std::optional<std::string> note;
};

JsonRead<Pair> read_pair(JsonReader& in) {
  static const std::array<JsonField<Pair>, 2> fields = {{
      {"name", "alias", true, [](JsonReader& r, Pair& p) { return assign(p.name, r.read_string()); }},
      {"note", "", false, [](JsonReader& r, Pair& p) { return assign(p.note, r.read_optional_string()); }},
  }};
  return read_record(in, fields, JsonRecordForm{"struct Pair", ""});
}

std::string pair_error(std::string_view text) {
  auto pair = read_whole(text, read_pair);
  return pair ? std::string("<read>") : pair.error().message();
}

TEST(JsonReader, RecordErrorsAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"name":"a"})", "<read>"},
      {R"({"alias":"a","other":{"deep":[1,{"x":null}]}})", "<read>"},
      {R"({"name":"a","alias":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"a","note":null,"note":"x"})", "duplicate field `note` at line 1 column 30"},
      {R"({"note":"x"})", "missing field `name` at line 1 column 12"},
      {R"(["a"])", "invalid type: sequence, expected struct Pair at line 1 column 0"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":-7})", "invalid type: integer `-7`, expected a string at line 1 column 10"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"a","x":tru})", "expected ident at line 1 column 20"},
      {R"({"name":"a","x":[1,]})", "trailing comma at line 1 column 20"},
      {R"({"name":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"name":"a" "x":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
      {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"name":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"a","x":01})", "invalid number at line 1 column 18"},
      {R"({"name":"a","x":1e999})", "number out of range at line 1 column 21"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_error(c.text), c.error) << c.text;
}

// Whole numbers in a range, with the texts the strict readers share.
TEST(JsonReader, AWholeNumberIsReadWithinItsRangeOrRefusedInWords) {
  struct Case {
    const char* text;
    int64_t min, max;
    std::optional<int64_t> read;
    const char* says;
  };
  const Case cases[] = {
      {"255", 0, 255, 255, ""},
      {"0", 0, 255, 0, ""},
      {"256", 0, 255, std::nullopt, "invalid value: integer `256`, expected u8"},
      {"-1", 0, 255, std::nullopt, "invalid value: integer `-1`, expected u8"},
      {"2.5", 0, 255, std::nullopt, "invalid type: floating point `2.5`, expected u8"},
      {"\"7\"", 0, 255, std::nullopt, "expected u8"},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN, ""},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX, ""},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt, "invalid value: integer `9223372036854775808`"},
  };
  for (const Case& c : cases) {
    auto read = read_whole(c.text, [&](JsonReader& in) { return read_integer_within(in, c.max == 255 ? "u8" : "i64", c.min, c.max); });
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message().find(c.says), std::string::npos) << c.text << ": " << read.error().message();
    }
  }
}

TEST(JsonReader, StringsUnescapeToUtf8) {
  auto pair = read_whole(R"({"name":"\u4f1a\u8b70 \ud83c\udf8c \"q\" \/"})", read_pair);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->name, "会議 \xF0\x9F\x8E\x8C \"q\" /");
}

// Plain bytes are passed over sixteen or eight at a time, so each kind of
// byte that ends a run sits at every position around those widths; the
// decoded text must be what the generic parser decodes.
TEST(JsonReader, StringEscapesAndEndsAtEveryPositionAroundTheScanWidth) {
  auto read_text = [](std::string_view text) {
    return read_whole(text, [](JsonReader& in) { return in.read_string(); });
  };
  const std::string_view escapes[] = {R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)",
                                      R"(\u00e9)", R"(\u4f1a)", R"(\ud83c\udf8c)", R"(\u0000)", "語", "\x7f"};
  for (const std::string_view filler : {"a", "語"}) {
    for (size_t before = 0; before < 40; ++before) {
      std::string head;
      while (head.size() < before) head += filler;
      for (const std::string_view escape : escapes) {
        for (const std::string_view tail : {"", "b", "0123456789abcdefghij"}) {
          const std::string text = "\"" + head + std::string(escape) + std::string(tail) + "\"";
          auto read = read_text(text);
          ASSERT_TRUE(read) << text << ": " << read.error().message();
          ASSERT_EQ(*read, nlohmann::json::parse(text).get<std::string>()) << text;
        }
      }
      // A control character ends the run as an error, wherever it is.
      for (const char control : {'\x01', '\n', '\x1f'}) {
        auto read = read_text("\"" + head + control + "x\"");
        ASSERT_FALSE(read) << head.size();
        EXPECT_TRUE(read.error().message().starts_with("control character")) << read.error().message();
      }
      auto cut = read_text("\"" + head + "\\");
      ASSERT_FALSE(cut) << head.size();
      EXPECT_TRUE(cut.error().message().starts_with("EOF while parsing a string")) << cut.error().message();
    }
  }
}

TEST(JsonReader, NestingDeeperThanTheLimitIsRefusedNotOverflowed) {
  std::string deep = R"({"name":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(pair_error(deep).substr(0, 24), "recursion limit exceeded");
  std::string limit = std::string(127, '[') + std::string(127, ']');
  JsonReader in(limit);
  auto skipped = in.skip_value();
  EXPECT_TRUE(skipped) << skipped.error().message();
  std::string over = std::string(128, '[') + std::string(128, ']');
  JsonReader deeper(over);
  auto refused = deeper.skip_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, GenericValuesKeepTheLastOfRepeatedKeysInByteOrder) {
  JsonReader in(R"({"b":1,"a":[true,null,"x",2.5,-1,18446744073709551615],"b":{"z":0,"y":0}})");
  auto value = in.read_value();
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->dump(), R"({"a":[true,null,"x",2.5,-1,18446744073709551615],"b":{"y":0,"z":0}})");
}

// A record whose fields are read by their members' types.
struct MemberKinds {
  std::string text;
  std::optional<std::string> note;
  bool done = false;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  nlohmann::json data;
};

JsonRead<MemberKinds> read_member_kinds(JsonReader& in) {
  static const std::array<JsonField<MemberKinds>, 6> fields = {{
      {"text", "", true, read_member<&MemberKinds::text>},
      {"note", "", false, read_member<&MemberKinds::note>},
      {"done", "", false, read_member<&MemberKinds::done>},
      {"flag", "", false, read_member<&MemberKinds::flag>},
      {"tags", "", false, read_member<&MemberKinds::tags>},
      {"data", "", false, read_member<&MemberKinds::data>},
  }};
  return read_record(in, fields, JsonRecordForm{"struct MemberKinds", ""});
}

TEST(JsonReader, AMembersTypeChoosesItsReaderWithThatReadersErrorTexts) {
  struct Case {
    std::string_view text;
    std::string_view read;  // text|note|done|flag|tags|data, or the error
  } cases[] = {
      {R"({"text":"a"})", "a|-|false|-|[]|null"},
      {R"({"text":"a","note":"n","done":true,"flag":false,"tags":["x","y"],"data":{"b":1,"a":[2]}})",
       R"(a|n|true|false|["x","y"]|{"a":[2],"b":1})"},
      {R"({"text":"a","note":null,"flag":null})", "a|-|false|-|[]|null"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":"a","note":true})", "invalid type: boolean `true`, expected a string at line 1 column 23"},
      {R"({"text":"a","done":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"text":"a","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"text":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"text":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto read = read_whole(c.text, read_member_kinds);
    if (!read) {
      EXPECT_EQ(read.error().message(), c.read) << c.text;
      continue;
    }
    const MemberKinds& m = *read;
    const std::string shown = m.text + "|" + m.note.value_or("-") + "|" + (m.done ? "true" : "false") + "|" +
                              (m.flag ? (*m.flag ? "true" : "false") : "-") + "|" + nlohmann::json(m.tags).dump() +
                              "|" + m.data.dump();
    EXPECT_EQ(shown, c.read) << c.text;
  }
}

}  // namespace
}  // namespace quil::util
