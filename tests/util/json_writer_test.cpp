#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace quil::util {
namespace {

// What nlohmann itself writes, the reference for every byte.
template <class Json>
std::string reference(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string written(std::string_view text) {
  std::string out = "prefix:";
  append_json_string(out, text);
  return out;
}

std::string expected(std::string_view text) { return "prefix:" + reference(nlohmann::json(std::string(text))); }

TEST(JsonStringWriter, WritesWhatTheGenericWriterWrites) {
  const std::string cases[] = {
      "",
      "plain ascii text that is longer than eight bytes",
      "quote \" backslash \\ slash / tab \t newline \n cr \r bell \x07 del \x7f",
      std::string("nul \0 inside", 12),
      "来週のリリースに向けて、検証環境の準備を進めています。",
      "mixed 日本語 and ascii \"quoted\" 😀 end",
      "\xC2\xA9 \xE0\xA4\x85 \xED\x9F\xBF \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
      std::string(17, 'a') + "\"" + std::string(9, 'b') + "\n",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(written(text), "prefix:" + compact_json(nlohmann::json(text))) << text;
    EXPECT_EQ(written(text), expected(text)) << text;
  }
}

TEST(JsonStringWriter, InvalidUtf8BecomesReplacementCharacters) {
  for (std::string_view bad : {"\xFF", "ok \xE3\x81", "\xED\xA0\x80 surrogate", "\xC0\xAF overlong", "\x80 stray"}) {
    std::string out;
    append_json_string(out, bad);
    auto parsed = parse_json(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_NE(parsed->get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << out;
    EXPECT_EQ("prefix:" + out, expected(bad));
  }
}

// Long texts are read in blocks, so every kind of byte that needs a look is
// placed at every position around the block edges, after ASCII and after
// Japanese text.
TEST(JsonStringWriter, EveryByteKindAtEveryPositionAroundBlockEdges) {
  const std::vector<std::string> needles = {
      "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "日", "😀",
      // not UTF-8: stray, cut off, surrogate, overlong, too large, lone lead
      "\x80", "\xE3\x81", "\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xF0\x9F\x98",
      // line and paragraph separators stay as they are
      "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (const std::string& filler : {std::string("a"), std::string("語")}) {
    for (const std::string& needle : needles) {
      for (size_t before = 0; before < 70; ++before) {
        for (size_t after : {0, 1, 2, 3, 40}) {
          std::string head, tail;
          while (head.size() < before) head += filler;
          while (tail.size() < after) tail += filler;
          const std::string text = head + needle + tail;
          ASSERT_EQ(written(text), expected(text)) << "needle at " << head.size() << " of " << text.size();
        }
      }
    }
  }
}

// Runs of one ASCII byte, from one byte to several blocks: every escape's
// exact text, escapes back to back across block edges, and blocks that
// grow sixfold.
TEST(JsonStringWriter, RunsOfEachAsciiByteAroundTheBlockWidth) {
  for (int c = 0; c < 0x80; ++c) {
    for (size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 97, 200}) {
      for (const std::string_view lead : {"", "x", "語"}) {
        const std::string text = std::string(lead) + std::string(length, static_cast<char>(c));
        ASSERT_EQ(written(text), expected(text)) << "byte " << c << " times " << length << " after " << lead.size();
      }
    }
  }
}

TEST(JsonStringWriter, RandomTextsMatchTheGenericWriter) {
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x7f", "é", "日本", "😀",
                                           "\x80", "\xE3\x81", "\xED\xB0\x80", "\xC1\xBF", "\xFE", "\xF4\x8F\xBF\xBF"};
  std::mt19937 rng(20250601);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t n = rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      // Mostly plain text, as real texts are.
      text += rng() % 4 == 0 ? pieces[rng() % pieces.size()] : pieces[rng() % 3];
    }
    ASSERT_EQ(written(text), expected(text)) << round;
  }
}

TEST(JsonValueWriter, WritesCompactAndIndentedTextAsTheGenericWriter) {
  const char* documents[] = {
      "null", "true", "0", "-9223372036854775808", "18446744073709551615", "1.5", "-0.0", "1e300", "3.141592653589793",
      "\"text\"", "[]", "{}", "[[]]", "{\"a\":{}}",
      R"({"b":[1,2,{"c":null,"a":[true,false]}],"a":"日本語 \"q\" \n","":{"x":[[],{}]},"n":-12})",
      R"([{"id":"m1","title":null,"duration_sec":3600,"status":"done"},{"id":"m2","participants":"田中, 佐藤"}])",
  };
  for (const char* document : documents) {
    const auto value = nlohmann::json::parse(document);
    const auto ordered = nlohmann::ordered_json::parse(document);
    for (int indent : {-1, 0, 2, 4}) {
      std::string out = "<";
      append_json(out, value, indent);
      EXPECT_EQ(out, "<" + reference(value, indent)) << document << " indent " << indent;
      std::string ordered_out;
      append_json(ordered_out, ordered, indent);
      EXPECT_EQ(ordered_out, reference(ordered, indent)) << document << " indent " << indent;
    }
  }
}

TEST(JsonValueWriter, ReplacesInvalidUtf8InKeysAndValuesAsTheGenericWriter) {
  nlohmann::json value = {{"ok", "a\xE3\x81" "b"}, {"k\xFF", {"\xED\xA0\x80", 1}}};
  for (int indent : {-1, 2}) {
    std::string out;
    append_json(out, value, indent);
    EXPECT_EQ(out, reference(value, indent));
  }
  EXPECT_EQ(compact_json(value), reference(value));
}

TEST(JsonValueWriter, LeavesBinaryValuesToTheGenericWriter) {
  nlohmann::json value = {{"a", 1}, {"bytes", nlohmann::json::binary({1, 2, 3}, 7)}};
  for (int indent : {-1, 2}) {
    std::string out = "x";
    append_json(out, value, indent);
    EXPECT_EQ(out, "x" + reference(value, indent));
  }
}

}  // namespace
}  // namespace quil::util
