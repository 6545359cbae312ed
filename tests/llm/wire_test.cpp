#include "llm/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace quil::llm::wire {
namespace {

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
    std::string out = "prefix:";
    append_json_string(out, text);
    EXPECT_EQ(out, "prefix:" + compact_json(nlohmann::json(text))) << text;
  }
}

TEST(JsonStringWriter, InvalidUtf8BecomesReplacementCharacters) {
  for (std::string_view bad : {"\xFF", "ok \xE3\x81", "\xED\xA0\x80 surrogate", "\xC0\xAF overlong", "\x80 stray"}) {
    std::string out;
    append_json_string(out, bad);
    auto parsed = util::parse_json(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_NE(parsed->get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quil::llm::wire
