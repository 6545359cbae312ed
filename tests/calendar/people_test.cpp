#include "calendar/people.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quil::calendar {
namespace {

using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

constexpr const char* kConnections = "/v1/people/me/connections";
constexpr const char* kDirectory = "/v1/people:listDirectoryPeople";

std::string people_person(std::string_view name, std::string_view email, std::string_view photo) {
  return std::string(R"({"names":[{"displayName":")") + std::string(name) + R"("}],"emailAddresses":[{"value":")" +
         std::string(email) + R"("}],"photos":[{"url":")" + std::string(photo) + R"("}]})";
}

class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUIL_GOOGLE_PEOPLE_BASE_URL", fake_.url()); }
  std::vector<FakeRequest> requests_to(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  static std::chrono::system_clock::time_point at(int64_t unix_seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  }
  quil::testing::FakeHttpServer fake_;
  quil::testing::ScopedEnv env_;
  ContactCache cache_;
};

TEST_F(PeopleTest, AListingIsPagedWithTokensAndStopsAfterTwentyPages) {
  fake_.on("GET", kConnections, [](const FakeRequest& r) {
    const std::string page = r.param("pageToken").value_or("p1");
    const std::string n = page.substr(1);
    return FakeResponse{.body = R"({"connections":[)" + people_person("人" + n, "u" + n + "@x.jp", "https://p/" + n) +
                                R"(],"nextPageToken":"p)" + std::to_string(std::stoi(n) + 1) + R"("})"};
  });
  fake_.on("GET", kDirectory, FakeResponse{.body = R"({"people":[)" + people_person("社員", "staff@x.jp", "https://d") + "]}"});
  auto map = fetch_contact_info_map({"tok-1"}, cache_, at(1'000'000));

  auto pages = requests_to(kConnections);
  ASSERT_EQ(pages.size(), 20u) << "no 21st request";
  EXPECT_EQ(pages[0].param("pageToken"), std::nullopt);
  EXPECT_EQ(pages[1].param("pageToken"), "p2");
  EXPECT_EQ(pages[19].param("pageToken"), "p20");
  EXPECT_EQ(pages[0].target,
            "/v1/people/me/connections?personFields=names%2CemailAddresses%2Cphotos&pageSize=1000&"
            "sortOrder=LAST_MODIFIED_DESCENDING");
  EXPECT_EQ(pages[0].header("Authorization"), "Bearer tok-1");
  auto directory = requests_to(kDirectory);
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].param("readMask"), "names,emailAddresses,photos");
  EXPECT_EQ(directory[0].param("sources"), "DIRECTORY_SOURCE_TYPE_DOMAIN_PROFILE");
  EXPECT_EQ(map.size(), 21u);
  EXPECT_EQ(name_for(map, "U20@X.JP"), "人20");
  EXPECT_EQ(name_for(map, "u21@x.jp"), std::nullopt);
  EXPECT_EQ(photo_for(map, "Staff@x.jp"), "https://d");
}

TEST_F(PeopleTest, EarlierSourcesWinFieldByFieldAndOnlyAsciiCaseIsFolded) {
  fake_.on("GET", kConnections, [](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer second") {
      return FakeResponse{.body = R"({"connections":[)" + people_person("二番目", "late@x.jp", "https://late") + "]}"};
    }
    return FakeResponse{.body = R"({"connections":[
      {"names":[{"displayName":"佐藤"}],"emailAddresses":[{"value":"Sato@X.jp"},{"value":"ÄLT@x.jp"}]},
      {"names":[{"displayName":"別人"}],"emailAddresses":[{"value":"sato@x.jp"}],"photos":[{"url":"https://sato"}]},
      {"names":[{"displayName":"  "}],"emailAddresses":[{"value":"blank@x.jp"}],"photos":[{"url":"https://x","default":true}]},
      {"names":[{"metadata":{}},{"displayName":" "},{"displayName":"後"}],"emailAddresses":[{"value":"firstblank@x.jp"}],
       "photos":[{"url":"https://fb"}]},
      {"names":[{"displayName":"無写真"}],"emailAddresses":[{"value":"nophoto@x.jp"}],
       "photos":[{"default":true,"url":"https://def"},{"default":false},{"url":"https://later"}]},
      {"emailAddresses":[{"value":"nobody@x.jp"}],"unknown":[1,2]}
    ]})"};
  });
  fake_.on("GET", kDirectory, FakeResponse{.body = R"({"people":[)" + people_person("ディレクトリ", "sato@x.jp", "https://dir") +
                                                   "," + people_person("後の名", "nophoto@x.jp", "https://dir2") + "]}"});
  auto map = fetch_contact_info_map({"first", "second"}, cache_, at(1'000'000));
  struct Case {
    const char* email;
    std::optional<std::string> name, photo;
  } cases[] = {
      {"SATO@x.jp", "佐藤", "https://sato"},      // name from the first person, photo from the second
      {"ält@x.jp", std::nullopt, std::nullopt},  // non-ASCII letters are not folded
      {"ÄLT@x.jp", "佐藤", std::nullopt},
      {" sato@x.jp", std::nullopt, std::nullopt},  // nor is white space trimmed
      {"blank@x.jp", std::nullopt, std::nullopt},  // blank name and a default photo only: nothing
      {"firstblank@x.jp", std::nullopt, "https://fb"},
      {"nophoto@x.jp", "無写真", "https://dir2"},  // the directory fills what the contacts left empty
      {"nobody@x.jp", std::nullopt, std::nullopt},
      {"late@x.jp", "二番目", "https://late"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_for(map, c.email), c.name) << c.email;
    EXPECT_EQ(photo_for(map, c.email), c.photo) << c.email;
  }
  EXPECT_EQ(map.count("blank@x.jp"), 0u);
}

TEST_F(PeopleTest, FailuresStopOneListingOnlyAndAreLogged) {
  fake_.on("GET", kConnections, [](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer denied") return FakeResponse{.status = 403, .body = R"({"error":{}})"};
    return FakeResponse{.body = R"({"connections":{"names":[]}})"};
  });
  fake_.on("GET", kDirectory, [](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer denied") {
      return FakeResponse{.body = R"({"people":[)" + people_person("社員", "staff@x.jp", "https://d") + "]}"};
    }
    return FakeResponse{.body = R"({"people":[{"names":[{"displayName":7}]}]})"};
  });
  quil::testing::LogCapture logs("quil::calendar");
  auto map = fetch_contact_info_map({"denied", "malformed"}, cache_, at(1'000'000));
  EXPECT_EQ(name_for(map, "staff@x.jp"), "社員") << "a 403 stops neither the other listing nor the other account";
  EXPECT_EQ(requests_to(kConnections).size(), 2u);
  EXPECT_EQ(requests_to(kDirectory).size(), 2u);
  EXPECT_TRUE(logs.contains("people connections: HTTP 403"));
  EXPECT_TRUE(logs.contains("people connections: parse failed: invalid type: map, expected a sequence"));
  EXPECT_TRUE(logs.contains("people directory: parse failed: invalid type: integer `7`, expected a string"));
  EXPECT_TRUE(logs.contains("people: resolved 1 attendee photos from 2 account(s) (contacts+directory)"));
}

TEST_F(PeopleTest, TheMapIsKeptForSixHoursOnlyAfterAnAnsweredRequest) {
  fake_.on("GET", kConnections, FakeResponse{.body = R"({"connections":[)" + people_person("A", "a@x.jp", "https://a") + "]}"});
  fake_.on("GET", kDirectory, FakeResponse{.status = 500});
  const int64_t stored = 1'000'000;
  auto map = fetch_contact_info_map({"tok"}, cache_, at(stored));
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fetch_contact_info_map({"tok", "other"}, cache_, at(stored + 21599)), map);
  EXPECT_EQ(fake_.requests().size(), 2u) << "fresh for 21,599 s, whatever the tokens";
  fetch_contact_info_map({"tok"}, cache_, at(stored + 21600));
  EXPECT_EQ(fake_.requests().size(), 4u) << "stale at 21,600 s";

  // No 2xx answer at all: nothing is kept, the next call asks again.
  ContactCache unanswered;
  fake_.on("GET", kConnections, FakeResponse{.status = 401});
  EXPECT_TRUE(fetch_contact_info_map({"tok"}, unanswered, at(stored)).empty());
  EXPECT_EQ(unanswered.cached_fresh(stored), std::nullopt);

  quil::testing::LogCapture logs("quil::calendar");
  const size_t before = fake_.requests().size();
  EXPECT_TRUE(fetch_contact_info_map({}, unanswered, at(stored)).empty());
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_EQ(unanswered.cached_fresh(stored), std::nullopt);
  EXPECT_TRUE(logs.contains("people: resolved 0 attendee photos from 0 account(s)"));
}

TEST_F(PeopleTest, OnlyASecureOrLoopbackAddressIsUsed) {
  env_.set("QUIL_GOOGLE_PEOPLE_BASE_URL", "http://people.example.com");
  quil::testing::LogCapture logs("quil::calendar");
  EXPECT_TRUE(fetch_contact_info_map({"tok"}, cache_, at(1)).empty());
  EXPECT_TRUE(logs.contains("QUIL_GOOGLE_PEOPLE_BASE_URL must be an https URL, or an http URL on a loopback address"));
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace quil::calendar
