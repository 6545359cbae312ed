// The text a page shows, as a browser's tokenizer reads the markup: the
// cases where a pattern that cuts at every "<" and ">" dropped or leaked
// words, the raw-text elements, and character references.
#include <gtest/gtest.h>

#include "util/html_text.hpp"
#include "util/white_space.hpp"

namespace quil::util {
namespace {

std::string shown(std::string_view html, CharacterReferences refs = CharacterReferences::kDecode) {
  const std::string text = html_shown_text(html, refs);
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

TEST(HtmlShownText, ReadsMarkupAsABrowserDoes) {
  const std::pair<const char*, const char*> cases[] = {
      // A "<" or ">" in running text is text.
      {"price 5 < 6 and 7 > 3 end", "price 5 < 6 and 7 > 3 end"},
      {"a<3 b <= c", "a<3 b <= c"},
      {"x < y", "x < y"},
      // A ">" inside a quoted attribute does not end the tag.
      {"<a title=\"1 > 0\">link</a>", "link"},
      {"<a title='x>y' href=\"/\">link</a> after", "link after"},
      {"<img alt=a>b src=x>c", "b src=x>c"},
      // Comments, whole and odd.
      {"before <!-- x > y --> after", "before after"},
      {"a<!-->b", "a b"},
      {"a<!--->b", "a b"},
      {"a<!-- x --!>b", "a b"},
      {"a<!-- never closed", "a"},
      {"<!DOCTYPE html><p>t</p>", "t"},
      {"a<?php echo 1 ?>b", "a b"},
      {"a</ x>b", "a b"},
      {"a</>b", "ab"},
      // Raw-text elements: script and style are never shown, and a "</p>"
      // inside them ends nothing.
      {"<script>var s = '<p>hidden</p>'; if (a < b) {}</script>shown", "shown"},
      {"<STYLE type=\"text/css\">p > a { color: red }</STYLE>shown", "shown"},
      {"<script>never closed <b>bold</b>", ""},
      {"<scripts>x</scripts>", "x"},
      {"<title>A &amp; <b>B</b></title>body", "A & <b>B</b> body"},
      // A tag cut off by the end of the input shows nothing after it.
      {"text <a href=\"x", "text"},
      {"<p>See <a href=\"/x\">this</a> now</p>", "See this now"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(shown(html), text) << html;
}

TEST(HtmlShownText, DecodesCharacterReferencesOnlyWhenAsked) {
  const std::pair<const char*, const char*> cases[] = {
      {"Frieren &amp; Fern&#39;s journey", "Frieren & Fern's journey"},
      {"&lt;b&gt; &quot;q&quot; &apos;a&apos;", "<b> \"q\" 'a'"},
      {"&#x3042;&#12356; &#x27 done", "あい ' done"},
      {"&amp;lt;", "&lt;"},
      {"&unknown; &amp &", "&unknown; &amp &"},
      {"&#0; &#xD800; &#99999999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"a&hellip; &mdash; &yen;100", "a\xE2\x80\xA6 \xE2\x80\x94 \xC2\xA5" "100"},
      {"<a title=\"&amp;\">x&amp;y</a>", "x&y"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(shown(html), text) << html;
  EXPECT_EQ(shown("Fern&#39;s &amp; <b>x</b>", CharacterReferences::kKeep), "Fern&#39;s &amp; x");
  EXPECT_EQ(decode_character_references("R&amp;D &#60;tag&#62;"), "R&D <tag>");
}

TEST(HtmlShownText, JoinsAcrossTagsWhenTheCallerAsks) {
  EXPECT_EQ(html_shown_text("hello <a href=\"/u\">@user</a>!", CharacterReferences::kKeep, ""), "hello @user!");
}

}  // namespace
}  // namespace quil::util
