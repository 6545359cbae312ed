#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quil::util {
namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ParseCase {
  const char* what;
  std::string text;
  std::string error;  // empty: parses
};

TEST(ParseJson, RefusesDeepDocumentsBeforeBuildingThemAndReportsSyntaxErrors) {
  const ParseCase cases[] = {
      {"an object", R"({"a":[1,{"b":null}],"c":"x"})", ""},
      {"128 levels", nested_arrays(128), ""},
      {"129 levels", nested_arrays(129), "JSON nested deeper than 128 levels at byte 128"},
      {"objects count as levels", std::string(R"({"k":)") + nested_arrays(128) + "}",
       "JSON nested deeper than 128 levels at byte 132"},
      {"a 260 KB page call", R"({"cmd":"open","args":{"options":)" + nested_arrays(130'000) + "}}",
       "JSON nested deeper than 128 levels at byte 158"},
      {"brackets inside strings do not count", R"(["[[[[", "\"[[[", "]]]", )" + nested_arrays(127) + "]", ""},
      {"a syntax error", R"({"a":tru})",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last read: '\"a\":tru}'"},
      {"trailing text", "[1] x",
       "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: '1] x'; "
       "expected end of input"},
      {"empty text", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The reader must not stop early at a NUL byte: what follows it would go
// unread, and two readers of the same bytes would disagree.
TEST(ParseJson, TheDocumentIsTheWholeTextNulBytesIncluded) {
  using namespace std::string_literals;
  const ParseCase cases[] = {
      {"a second value after a NUL", "{\"a\":1}\0{\"b\":2}"s, "unexpected NUL byte at byte 7"},
      {"a NUL at the end", "{\"a\":1}\0"s, "unexpected NUL byte at byte 7"},
      {"a NUL before the value", "\0{\"a\":1}"s, "unexpected NUL byte at byte 0"},
      {"a raw NUL inside a string", "[\"a\0b\"]"s, "unexpected NUL byte at byte 3"},
      {"an escaped NUL inside a string", R"(["a\u0000b"])", ""},
      {"white space after the value", "{\"a\":1} \t\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
    auto unique = parse_json_unique_keys(c.text);
    EXPECT_EQ(unique.has_value(), c.error.empty());
    // The readers that test is_discarded() refuse the same texts.
    EXPECT_EQ(parse_json_or_discarded(c.text).is_discarded(), !c.error.empty());
  }
  EXPECT_EQ(parse_json(R"(["a\u0000b"])")->at(0).get<std::string>(), "a\0b"s);
}

TEST(ParseJson, TheCallbackFormSeesEveryValue) {
  int keys = 0;
  auto parsed = parse_json(R"({"a":1,"b":{"c":2}})", [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::key) ++keys;
    return true;
  });
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(keys, 3);
  EXPECT_FALSE(parse_json(nested_arrays(200), [](int, auto, auto&) { return true; }).has_value());
}

TEST(JsonDepthWithin, MeasuresValuesOfAnyDepthWithoutRecursing) {
  EXPECT_TRUE(json_depth_within(nlohmann::json(5)));
  EXPECT_TRUE(json_depth_within(nlohmann::json::array(), 1));
  EXPECT_FALSE(json_depth_within(nlohmann::json::array(), 0));
  EXPECT_TRUE(json_depth_within(nlohmann::json::parse(nested_arrays(128))));
  EXPECT_FALSE(json_depth_within(nlohmann::json::parse(nested_arrays(129))));
  // nlohmann's parser and destructor do not recurse; a recursive check
  // would overflow the stack here.
  EXPECT_FALSE(json_depth_within(nlohmann::json::parse(nested_arrays(300'000))));
  EXPECT_TRUE(json_depth_within(nlohmann::json::parse(R"({"a":[{"b":[]}],"c":{}})"), 4));
  EXPECT_FALSE(json_depth_within(nlohmann::json::parse(R"({"a":[{"b":[]}],"c":{}})"), 3));
}

}  // namespace
}  // namespace quil::util
