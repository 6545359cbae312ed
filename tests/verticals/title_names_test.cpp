// The names a gathering recognises a title by: the English alias, the
// per-name and tag forms, the searched text of a hit and the name test.
#include <gtest/gtest.h>

#include "verticals/anime/title_names.hpp"

namespace quil::verticals {
namespace {

using nlohmann::json;

TEST(TitleAliases, TheEnglishAliasComesFromTheTableThenFromAniList) {
  EXPECT_EQ(table_english_alias("葬送のフリーレン"), "Frieren: Beyond Journey's End");
  EXPECT_EQ(table_english_alias("  推しの子\t"), "Oshi no Ko");  // trimmed before the exact match
  EXPECT_EQ(table_english_alias("葬送のフリーレン 2"), std::nullopt);
  EXPECT_EQ(table_english_alias("frieren"), std::nullopt);

  struct Case {
    const char* topic;
    std::optional<std::string> current;
    std::optional<std::string> english;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"葬送のフリーレン", "Frieren: Beyond Journey's End", "Frieren", "Frieren"},  // AniList's replaces the table's
      {"FOO", std::nullopt, "foo", std::nullopt},                                  // equal up to ASCII case
      {" FOO ", std::nullopt, "foo", std::nullopt},                                // against the trimmed topic
      {"FOO", std::nullopt, "foo ", "foo "},                                       // the English title is not trimmed
      {"ÉTÉ", std::nullopt, "été", "été"},                                         // non-ASCII case counts
      {"Foo", "Table", "   ", "Table"},                                            // blank: the earlier value stays
      {"Foo", "Table", std::nullopt, "Table"},                                     // none given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alias_after_anilist(c.topic, c.current, c.english), c.expected) << c.topic;
  }
}

TEST(TitleAliases, PerNameAndTagFormsKeepOrderAndDropEmptyNames) {
  EXPECT_EQ(title_aliases(" Foo Bar", "The Foo"), (std::vector<std::string>{" Foo Bar", "The Foo"}));
  EXPECT_EQ(title_aliases("Foo", std::nullopt), (std::vector<std::string>{"Foo"}));
  EXPECT_EQ(hashtag_forms({"Foo Bar", "The Foo"}), (std::vector<std::string>{"foobar", "thefoo"}));
  // Only U+0020 goes: the ideographic space stays, a name of spaces vanishes.
  EXPECT_EQ(hashtag_forms({"Star Garden", "   ", "星の庭", "星\u3000庭", "ÉTÉ Ω"}),
            (std::vector<std::string>{"stargarden", "星の庭", "星\u3000庭", "étéω"}));
  EXPECT_EQ(without_spaces("Sousou no Frieren"), "SousounoFrieren");
}

TEST(TitleAliases, OnlyTheSixteenFreeTextSourcesAreTested) {
  for (const char* id : {"ann", "tumblr", "reddit", "amiami", "bluesky", "threads", "youtube", "news-en", "news-ko",
                         "news-zh", "news-es", "mastodon", "animesuki", "crunchyroll", "reddit-comment", "mal-forum-post"}) {
    EXPECT_TRUE(is_text_filtered_source(id)) << id;
  }
  for (const char* id : {"anilist", "mal-news", "mal-forum", "mal-stats", "tiktok", "twitter", "news-ja", "News-en",
                         "reddit ", ""}) {
    EXPECT_FALSE(is_text_filtered_source(id)) << id;
  }
}

TEST(TitleAliases, TheSearchedTextTakesFixedKeysInOrder) {
  struct Case {
    json value;
    const char* text;
  };
  const Case cases[] = {
      {{{"selftext", "Bar"}, {"title", "Foo"}}, "foo bar "},
      {{{"title", {{"romaji", "A"}, {"english", "B"}, {"native", "C"}, {"year", 2024}}}}, "b c a "},
      {{{"name", "Foo"}, {"content", "Foo"}}, ""},
      {{{"title", 5}, {"body", nullptr}, {"text", json::array({"Foo"})}}, ""},
      {json::array({"Foo"}), ""},
      {"Foo", ""},
      {json::object(), ""},
      {{{"headline", "ÉTÉ"}, {"comment", "Ünïcode  Spacing"}}, "ünïcode  spacing été "},
  };
  for (const Case& c : cases) EXPECT_EQ(signal_searchable_text(c.value), c.text) << c.value.dump();
}

TEST(TitleAliases, NameTermsCutSeasonSuffixes) {
  struct Case {
    const char* topic;
    std::optional<std::string> alias;
    const char* topic_lower;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Foo Bar S2", std::nullopt, "foo bar s2", {"foo bar"}},
      {"X", "Foo Season 2", "x", {"foo season 2", "foo", "foo season"}},
      {"Title", "Title Season 1", "title", {"title season 1", "title", "title season"}},
      // The topic has no rule for the long suffixes, and is never a term itself.
      {"Foo Season 2", std::nullopt, "foo season 2", {"foo season"}},
      {" 2", std::nullopt, " 2", {}},
      {"葬送のフリーレン", "Frieren: Beyond Journey's End", "葬送のフリーレン", {"frieren: beyond journey's end"}},
  };
  for (const Case& c : cases) {
    NameTerms t = name_terms(c.topic, c.alias);
    EXPECT_EQ(t.topic_lower, c.topic_lower) << c.topic;
    EXPECT_EQ(t.terms, c.terms) << c.topic;
  }
}

signals::ExternalSignal title_names_signal(std::string source, json value) {
  return signals::ExternalSignal{.source = std::move(source), .topic = "t", .value = std::move(value),
                                 .timestamp_iso = "2026-01-01T00:00:00+00:00"};
}

TEST(TitleAliases, TheFilterDropsTextHitsThatNameNeitherTitleNorAlias) {
  struct Case {
    const char* topic;
    std::optional<std::string> alias;
    const char* source;
    json value;
    bool kept;
  };
  const Case cases[] = {
      {"Foo Bar S2", std::nullopt, "reddit", {{"title", "I love FOO BAR"}}, true},          // the cut name, any case
      {"Foo Bar S2", std::nullopt, "reddit", {{"title", "foobar"}}, false},                  // no space folding
      {"Frieren", std::nullopt, "news-en", {{"title", "Frierenの新作"}}, true},               // plain substring
      {"葬送のフリーレン", "Frieren", "bluesky", {{"text", "frieren fan art"}}, true},          // English alias of a Japanese title
      {"葬送のフリーレン", "Frieren", "ann", {{"title", "葬送のフリーレン 第2期"}}, true},     // the Japanese title
      {"葬送のフリーレン", "Frieren", "animesuki", {{"title", "Dungeon Meshi"}}, false},
      {"ｆｒｉｅｒｅｎ", std::nullopt, "mastodon", {{"content", "x"}, {"text", "frieren"}}, false},  // no width folding
      {"Frieren", std::nullopt, "mastodon", {{"content", "FRIEREN rewatch"}}, true},           // a status's words
      {"Frieren", std::nullopt, "mastodon", {{"content", "my lunch"}}, false},
      {"Frieren", std::nullopt, "bluesky", {{"content", "frieren"}}, false},                   // only Mastodon's content
      {"Frieren", std::nullopt, "amiami", {{"name", "Frieren figure"}}, false},               // an unsearched key
      {"", std::nullopt, "amiami", {{"name", "anything"}}, true},                             // an empty topic passes all
      {"Frieren", std::nullopt, "news-ja", {{"title", "unrelated"}}, true},                   // not a tested source
      {"Frieren", std::nullopt, "anilist", {{"title", "unrelated"}}, true},
      {"Frieren", std::nullopt, "mal-stats", json::object(), true},
      {"Frieren", std::nullopt, "tiktok", {{"hashtag_name", "cooking"}}, true},
      {"Frieren", std::nullopt, "twitter", {{"text", "unrelated"}}, true},
      {"Été", std::nullopt, "tumblr", {{"title", "ÉTÉ"}}, true},                             // Unicode case
  };
  for (const Case& c : cases) {
    std::vector<signals::ExternalSignal> list{title_names_signal(c.source, c.value)};
    filter_signals(list, name_terms(c.topic, c.alias));
    EXPECT_EQ(list.size(), c.kept ? 1u : 0u) << c.topic << " / " << c.source << " / " << c.value.dump();
  }
}

TEST(TitleAliases, TheFilterKeepsTheOrderOfWhatStays) {
  std::vector<signals::ExternalSignal> list{
      title_names_signal("anilist", {{"title", "a"}}), title_names_signal("reddit", {{"title", "Foo 1"}}),
      title_names_signal("reddit", {{"title", "other"}}), title_names_signal("news-en", {{"title", "foo news"}}),
      title_names_signal("twitter", {{"text", "other"}})};
  filter_signals(list, name_terms("Foo", std::nullopt));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].source, "anilist");
  EXPECT_EQ(list[1].value["title"], "Foo 1");
  EXPECT_EQ(list[2].source, "news-en");
  EXPECT_EQ(list[3].source, "twitter");
}

}  // namespace
}  // namespace quil::verticals
