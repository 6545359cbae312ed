#include "shell/gtk_pages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quil::shell {
namespace {

TEST(AppPages, OnlyTheApplicationsOwnOriginIsAPage) {
  const std::pair<const char*, bool> cases[] = {
      {"quil://localhost/index.html", true},
      {"quil://localhost/floating.html?mode=compact#top", true},
      {"quil://localhost", true},
      {"quil://localhost.evil.example/index.html", false},
      {"quil://localhost:8080/index.html", false},
      {"quil://localhost@evil.example/", false},
      {"quil://other/index.html", false},
      {"quil-rec://localhost/home/u/a.wav", false},
      {"https://example.com/", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(is_app_page(uri), expected);
  }
}

TEST(AppPages, PathInOriginStopsAtQueryAndFragment) {
  EXPECT_EQ(path_in_origin("quil-rec://localhost/a%20b.wav?x=1#t", kRecordingOrigin), "/a%20b.wav");
  EXPECT_EQ(path_in_origin("quil://localhost", kPageOrigin), "/");
  EXPECT_EQ(path_in_origin("quil://localhost/x", kRecordingOrigin), std::nullopt);
}

TEST(JsStringLiteral, QuotesEverythingThatCouldEndTheLiteralOrTheLine) {
  const std::string tricky = "a\"b\\c\nd\u2028e\u2029f</script>日本";
  std::string literal = js_string_literal(tricky);
  EXPECT_EQ(literal.find("\u2028"), std::string::npos);
  EXPECT_EQ(literal.find("\u2029"), std::string::npos);
  EXPECT_EQ(literal.find('\n'), std::string::npos);
  // Read back as JSON (a subset of JavaScript string literals): the same text.
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), tricky);
}

TEST(EventScript, KeepsAPayloadThatIsNotJsonInsideAString) {
  // Were it spliced raw, this payload would close the call and run code.
  const std::string hostile = "1);alert(document.cookie);(";
  std::string script = event_script("ev\"ent", hostile);
  EXPECT_EQ(script, "window.__QUIL_DISPATCH__ && window.__QUIL_DISPATCH__(\"ev\\\"ent\", "
                    "JSON.parse(\"1);alert(document.cookie);(\"));");
}

}  // namespace
}  // namespace quil::shell
