// Cover images of titles from loopback stand-ins of the two catalogues.
#include "packs/marketing/ip_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_http_server.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeResponse;
namespace mk = marketing;

TEST(CoverTitles, TitlesCompareByTheirWords) {
  EXPECT_EQ(mk::strip_suffix("  Name (Season 2) (2024) "), "Name (Season 2)");
  EXPECT_EQ(mk::strip_suffix("(TV)"), "");
  EXPECT_EQ(mk::strip_suffix("Name （TV）"), "Name （TV）");
  EXPECT_EQ(mk::normalize("Title: The Movie!"), "title the movie");
  EXPECT_EQ(mk::normalize("Name （TV）"), "name tv");
  EXPECT_EQ(mk::normalize("ソードアート・オンライン"), "ソードアートオンライン");
  EXPECT_EQ(mk::normalize("ＦＵＬＬ　Width ２"), "ｆｕｌｌ width ２");
  struct Case {
    const char* target;  // normalised
    const char* candidate;
    bool close;
  } cases[] = {
      {"title the movie", "TITLE - the movie", true},
      {"name tv", "Name", true},
      {"one", "Someone", true},
      {"alpha beta gamma delta", "alpha beta gamma epsilon", true},
      {"alpha beta gamma delta", "alpha beta epsilon zeta", false},
      {"葬送のフリーレン", "葬送のフリーレン 第2期", true},
      {"frieren", "Spy x Family", false},
      {"", "anything", false},
      {"name", "!!!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mk::title_close_enough(c.target, c.candidate), c.close) << c.target << " / " << c.candidate;
}

class CoverLookup : public ::testing::Test {
 protected:
  mk::CoverCatalogues catalogues() const {
    return mk::CoverCatalogues{
        signals::MalClient(signals::MalClientOptions{.address = signals::SourceAddress::at(mal_.url() + "/v4"),
                                                     .sleep = [](std::chrono::milliseconds) {}}),
        signals::AniListClient(signals::AniListOptions{.address = signals::SourceAddress::at(anilist_.url() + "/graphql")})};
  }
  void mal_answers(std::string data, int status = 200) {
    mal_.on("GET", "/v4/anime", FakeResponse{.status = status, .body = R"({"data":)" + data + "}"});
  }
  void anilist_answers(std::string media, int status = 200) {
    anilist_.on("POST", "/graphql", FakeResponse{.status = status, .body = R"({"data":{"Page":{"media":)" + media + "}}}"});
  }
  static std::string mal_hit(const char* title, const char* image, const char* english = nullptr) {
    json hit{{"mal_id", 1}, {"title", title}, {"url", "https://myanimelist.net/anime/1"},
             {"images", {{"jpg", {{"image_url", image ? json(image) : json(nullptr)}, {"large_image_url", nullptr}}}}}};
    if (english) hit["title_english"] = english;
    return hit.dump();
  }
  FakeHttpServer mal_;
  FakeHttpServer anilist_;
};

TEST_F(CoverLookup, TheFirstCloseHitWithAnHttpsImageWins) {
  mal_answers("[" + mal_hit("Sousou no Frieren", nullptr) + "," + mal_hit("Sousou no Frieren", "http://cdn.example/plain.jpg") +
              "," + mal_hit("Spy x Family", "https://cdn.example/spy.jpg") + "," +
              mal_hit("Sousou no Frieren", "https://cdn.example/frieren.jpg", "Frieren: Beyond Journey's End") + "]");
  anilist_answers("[]");
  EXPECT_EQ(mk::lookup("Frieren: Beyond Journey's End (TV)", catalogues()), "https://cdn.example/frieren.jpg");
  const auto requests = mal_.requests();
  const auto& params = requests.at(0).params;
  EXPECT_NE(std::ranges::find(params, std::pair<std::string, std::string>{"q", "Frieren: Beyond Journey's End"}),
            params.end());  // searched without its remark
  EXPECT_TRUE(anilist_.requests().empty());
}

TEST_F(CoverLookup, AniListAnswersWhenMyAnimeListHasNothingUsable) {
  mal_answers("", 500);
  anilist_answers(R"([{"id":1,"title":{"romaji":"Other"},"coverImage":{"large":"https://img.example/other.jpg"}},
                      {"id":2,"title":{"romaji":"Sousou no Frieren","native":"葬送のフリーレン"},"coverImage":{"extraLarge":"https://img.example/xl.jpg","large":"https://img.example/l.jpg"}}])");
  EXPECT_EQ(mk::lookup("葬送のフリーレン", catalogues()), "https://img.example/xl.jpg");
  anilist_answers("[]", 500);
  EXPECT_EQ(mk::lookup("葬送のフリーレン", catalogues()), std::nullopt);
}

TEST_F(CoverLookup, TitlesWithoutWordsAskNoCatalogueAndABatchKeepsItsOrder) {
  mal_answers("[" + mal_hit("Alpha", "https://img.example/a.jpg") + "]");
  anilist_answers("[]");
  for (const char* title : {"", "   ", "!!!", "(TV)"}) EXPECT_EQ(mk::lookup(title, catalogues()), std::nullopt) << title;
  EXPECT_TRUE(mal_.requests().empty());
  EXPECT_TRUE(anilist_.requests().empty());
  const auto images = mk::lookup_batch({"Alpha", "Zeta Omega", "Alpha (2024)"}, catalogues());
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], "https://img.example/a.jpg");
  EXPECT_EQ(images[1], std::nullopt);
  EXPECT_EQ(images[2], "https://img.example/a.jpg");
}

}  // namespace
}  // namespace quil::packs::test
